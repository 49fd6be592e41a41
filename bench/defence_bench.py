"""The bans' benchmarks (scripts/bench-defence runs this in a namespace of
its own): ban latency after the limit's refused login, and an unbanned FTP
login with 0 and with 10,000 banned addresses."""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone

build = sys.argv[1]
trials = int(os.environ.get("TRIALS", "40"))
logins = int(os.environ.get("LOGINS", "400"))
if os.environ.get("QARN_TEST_NETNS") != "1":
    sys.exit("defence_bench.py runs only under tests/support/netns-run")

work = tempfile.mkdtemp(prefix="qarn-bench-defence-")
root = os.path.join(work, "device")
env = dict(os.environ, QARN_ROOT=root, QARN_SIM_LIVE="1")
FTP_PORT, SFTP_PORT = 2121, 2222


def host(*args):
    run = subprocess.run([os.path.join(build, "qarn-webapi"), *args], env=env,
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit(f"qarn-webapi {' '.join(args)}: {run.stdout}{run.stderr}")
    return run.stdout


def percentiles(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return (f"min {values[0]:.2f}  median {statistics.median(values):.2f}  "
            f"p90 {pick(0.9):.2f}  p99 {pick(0.99):.2f}  max {values[-1]:.2f} ms")


def record(address):
    now = datetime.now(timezone.utc)
    text = now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"
    return json.dumps({"time": text, "protocol": "ftp", "login": "alice", "address": address,
                       "port": 40000, "action": "login", "path": "", "bytes": 0,
                       "result": "refused"}, separators=(",", ":")) + "\n"


def refused(address, port):
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(1)
    try:
        s.connect(("127.0.0.1", port))
        return False
    except (ConnectionRefusedError, ConnectionResetError):
        return True
    finally:
        s.close()


def ftp_login():
    s = socket.create_connection(("127.0.0.1", FTP_PORT), timeout=5)
    f = s.makefile("rb")

    def reply():
        while True:
            line = f.readline()
            if len(line) < 4 or line[3:4] == b" ":
                return line
    assert reply().startswith(b"220")
    s.sendall(b"USER alice\r\n")
    reply()
    s.sendall(b"PASS alice-live\r\n")
    assert reply().startswith(b"230")
    s.sendall(b"QUIT\r\n")
    reply()
    f.close()
    s.close()


def login_times():
    for _ in range(20):
        ftp_login()
    times = []
    for _ in range(logins):
        start = time.perf_counter()
        ftp_login()
        times.append((time.perf_counter() - start) * 1000)
    return times


try:
    host("exec", "--api", "QARN.Core.VizoVuvo.FTP", "--version", "3", "--method", "set",
         "--params", json.dumps({"enable_ftp": True, "enable_ftps": False, "portnum": FTP_PORT}))
    host("exec", "--api", "QARN.Core.VizoVuvo.FTP.SFTP", "--version", "1", "--method", "set",
         "--params", json.dumps({"enable": True, "portnum": SFTP_PORT}))
    os.makedirs(os.path.join(root, "log"), exist_ok=True)
    log = open(os.path.join(root, "log", "activity.log"), "a")

    latencies = []
    for trial in range(trials):
        attacker = f"127.0.{1 + trial // 250}.{1 + trial % 250}"
        log.write(record(attacker) * 4)
        log.flush()
        time.sleep(0.05)
        log.write(record(attacker))
        log.flush()
        start = time.perf_counter()
        while not refused(attacker, FTP_PORT):
            if time.perf_counter() - start > 5:
                sys.exit(f"{attacker} was not banned within 5 s")
            time.sleep(0.001)
        latencies.append((time.perf_counter() - start) * 1000)
    print(f"ban after the 5th refused login record ({trials} addresses): {percentiles(latencies)}")

    before = login_times()
    table = json.loads(host("bans"))["data"]["engine"]["table"]
    script = os.path.join(work, "many.nft")
    with open(script, "w") as out:
        for block in range(0, 10000, 1000):
            elements = ", ".join(f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255} timeout 1h"
                                 for i in range(block, block + 1000))
            out.write(f"add element {table} ban4 {{ {elements} }}\n")
    subprocess.run(["/usr/sbin/nft", "-f", script], check=True)
    count = subprocess.run(["/usr/sbin/nft", "list", "set", *table.split(), "ban4"],
                           capture_output=True, text=True, check=True).stdout.count("timeout 1h")
    after = login_times()
    print(f"unbanned FTP login, no ban:            {percentiles(before)}")
    print(f"unbanned FTP login, {count} bans:       {percentiles(after)}")
    print(f"median difference: {statistics.median(after) - statistics.median(before):+.3f} ms")
finally:
    subprocess.run([os.path.join(build, "qarn-webapi"), "exec", "--api", "QARN.Core.VizoVuvo.FTP",
                    "--version", "3", "--method", "set", "--params",
                    json.dumps({"enable_ftp": False, "enable_ftps": False, "portnum": FTP_PORT})],
                   env=env, capture_output=True, timeout=60)
    subprocess.run([os.path.join(build, "qarn-webapi"), "exec", "--api",
                    "QARN.Core.VizoVuvo.FTP.SFTP", "--version", "1", "--method", "set",
                    "--params", json.dumps({"enable": False, "portnum": SFTP_PORT})],
                   env=env, capture_output=True, timeout=60)
    subprocess.run(["rm", "-rf", work])
