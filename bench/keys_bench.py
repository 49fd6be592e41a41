"""The key logins' benchmarks (scripts/bench-keys runs this in a network
namespace of its own, as root, on a fresh device root in live mode):
  - SFTP key logins (sftp -b, connect to exit) of an account with 1 key and
    of one with 100 keys whose key is the last, alternating in one run:
    their medians and the ratio of the medians;
  - adding a key (qarn-webapi keys add, process start to exit) until a
    login with it works: the time of the add and whether the first login
    right after it logged in."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
logins = int(os.environ.get("LOGINS", "200"))
adds = int(os.environ.get("ADDS", "30"))
if os.environ.get("QARN_TEST_NETNS") != "1":
    sys.exit("keys_bench.py runs only under tests/support/netns-run")

work = tempfile.mkdtemp(prefix="qarn-bench-keys-")
root = os.path.join(work, "device")
env = dict(os.environ, QARN_ROOT=root, QARN_SIM_LIVE="1")
SFTP_PORT = 2222
BATCH = os.path.join(work, "batch")


def host(*args):
    run = subprocess.run([os.path.join(build, "qarn-webapi"), *args], env=env,
                         capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit(f"qarn-webapi {' '.join(args)}: {run.stdout}{run.stderr}")
    return run.stdout


def new_key(name):
    path = os.path.join(work, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path],
                   check=True, timeout=30)
    return path


def login(login_name, key):
    """One SFTP login with `key` that lists nothing and ends; its time in ms,
    None when it was refused."""
    start = time.perf_counter()
    run = subprocess.run(["sftp", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes",
                          "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                          "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                          "-o", "PasswordAuthentication=no", "-b", BATCH,
                          "-P", str(SFTP_PORT), f"{login_name}@127.0.0.1"],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    took = (time.perf_counter() - start) * 1000
    return took if run.returncode == 0 else None


def percentiles(values):
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return (f"min {values[0]:.2f}  median {statistics.median(values):.2f}  "
            f"p90 {pick(0.9):.2f}  p99 {pick(0.99):.2f}  max {values[-1]:.2f} ms")


try:
    with open(BATCH, "w") as batch:
        batch.write("pwd\n")
    host("exec", "--api", "QARN.Core.VizoVuvo.FTP.SFTP", "--version", "1", "--method", "set",
         "--params", json.dumps({"enable": True, "portnum": SFTP_PORT}))
    one = new_key("one")
    host("keys", "add", "alice", one + ".pub")
    # guest: 99 other keys first, the measured one last (sshd reads the
    # file from the top).
    for n in range(99):
        host("keys", "add", "guest", new_key(f"other{n}") + ".pub")
    last = new_key("last")
    host("keys", "add", "guest", last + ".pub")
    counts = {name: json.loads(host("keys", name))["data"]["keys"] for name in ("alice", "guest")}
    assert len(counts["alice"]) == 1 and len(counts["guest"]) == 100, counts

    for _ in range(10):
        assert login("alice", one) is not None and login("guest", last) is not None
    single, hundred = [], []
    for n in range(logins):
        # Alternating, and each pair in the other order the next time.
        pair = [("alice", one, single), ("guest", last, hundred)]
        for name, key, times in (pair if n % 2 == 0 else pair[::-1]):
            took = login(name, key)
            if took is None:
                sys.exit(f"the key login of {name} was refused")
            times.append(took)
    ratio = statistics.median(hundred) / statistics.median(single)
    print(f"key login, 1 key on the account ({logins}):    {percentiles(single)}")
    print(f"key login, 100 keys, the last ({logins}):     {percentiles(hundred)}")
    print(f"ratio of the medians (100 / 1): {ratio:.3f}, difference "
          f"{statistics.median(hundred) - statistics.median(single):+.2f} ms")

    add_times, first_ok = [], 0
    for n in range(adds):
        key = new_key(f"added{n}")
        start = time.perf_counter()
        host("keys", "add", "admin", key + ".pub")
        add_times.append((time.perf_counter() - start) * 1000)
        first_ok += login("admin", key) is not None
    print(f"adding a key, until the command returns ({adds}): {percentiles(add_times)}")
    print(f"first login right after the add that logged in: {first_ok} of {adds}")
finally:
    subprocess.run([os.path.join(build, "qarn-webapi"), "exec", "--api",
                    "QARN.Core.VizoVuvo.FTP.SFTP", "--version", "1", "--method", "set",
                    "--params", json.dumps({"enable": False, "portnum": SFTP_PORT})],
                   env=env, capture_output=True, timeout=60)
    subprocess.run(["rm", "-rf", work])
