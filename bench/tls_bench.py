"""Benchmarks of the device certificate (not tests; as root, on demand), on a
fresh device root with FTPS (pure-ftpd, live mode) and serve over HTTPS:

  - an import reaching new connections: IMPORTS (20) imports of two leaves
    in turn; for each, the time `qarn-webapi certificate import` takes, and
    from its exit to the first new HTTPS connection, then the first new FTPS
    session, that gets the new leaf (fresh connections, one after the
    other, so the FTPS time includes the HTTPS probe's);
  - TLS handshakes per second on HTTPS, serve's self-signed EC P-256
    certificate against an imported EC P-256 leaf (with its CA in the
    chain), ROUNDS (5) rounds of each in turn in the same run, CLIENTS (4)
    `openssl s_time -new` beside each other for SECONDS (5) each: per wall
    second, and per second of serve's processor time (the ratio of the
    latter is the one checked: the machine's other load moves it least).

    tls_bench.py BUILD_DIR    (inside tests/support/netns-run; scripts/bench-tls)
"""
import ftplib
import json
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

FTP_API = 'QARN.Core.VizoVuvo.FTP'
FTP_PORT = 2121
NAME = 'nas.test'
IMPORTS = int(os.environ.get('IMPORTS', '20'))
ROUNDS = int(os.environ.get('ROUNDS', '5'))
CLIENTS = int(os.environ.get('CLIENTS', '4'))
SECONDS = int(os.environ.get('SECONDS', '5'))
REACH_LIMIT = 5.0  # a new connection without the new leaf after this is a failure


def run(argv, env=None, timeout=120):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if done.returncode != 0:
        raise SystemExit('%s: exit %d\n%s%s' % (' '.join(argv), done.returncode, done.stdout,
                                                 done.stderr))
    return done.stdout


def context():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


def https_leaf(port):
    """The DER of the leaf a new HTTPS connection gets."""
    with socket.create_connection(('127.0.0.1', port), timeout=5) as raw:
        with context().wrap_socket(raw, server_hostname=NAME) as tls:
            return tls.getpeercert(True)


def ftps_leaf(port):
    """The DER of the leaf a new FTPS session (AUTH TLS) gets."""
    ftp = ftplib.FTP_TLS(context=context(), timeout=5)
    try:
        ftp.connect('127.0.0.1', port)
        ftp.host = NAME  # the name sent (SNI): pure-ftpd asks its agent
        ftp.auth()
        return ftp.sock.getpeercert(True)
    finally:
        ftp.close()


def reached(leaf_at, port, der):
    """Seconds until a new connection gets the leaf `der`; None past REACH_LIMIT."""
    start = time.monotonic()
    while time.monotonic() - start < REACH_LIMIT:
        try:
            if leaf_at(port) == der:
                return time.monotonic() - start
        except (OSError, ssl.SSLError, ftplib.Error):
            pass
    return None


def leaf(folder, serial):
    base = os.path.join(folder, 'leaf-' + serial)
    run(['openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
         '-keyout', base + '.key', '-out', base + '.csr', '-subj', '/CN=' + NAME])
    run(['openssl', 'x509', '-req', '-in', base + '.csr', '-CA', folder + '/ca.crt', '-CAkey',
         folder + '/ca.key', '-set_serial', '0x' + serial, '-days', '2', '-extfile',
         folder + '/leaf.ext', '-out', base + '.crt'])
    with open(base + '.chain', 'w') as out:
        out.write(open(base + '.crt').read() + open(folder + '/ca.crt').read())
    der = subprocess.run(['openssl', 'x509', '-in', base + '.crt', '-outform', 'der'],
                         capture_output=True, check=True).stdout
    return base + '.chain', base + '.key', der


def cpu_seconds(pid):
    """The processor time (user and system, all threads) of process `pid`."""
    fields = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def handshakes_per_second(port, pid):
    """CLIENTS `openssl s_time -new` beside each other: their connections
    per second of the batch's wall time, and per second of serve's own
    processor time (which the machine's other load does not change)."""
    cpu = cpu_seconds(pid)
    start = time.monotonic()
    clients = [subprocess.Popen(['openssl', 's_time', '-connect', '127.0.0.1:%d' % port, '-new',
                                 '-time', str(SECONDS)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
               for _ in range(CLIENTS)]
    total = 0
    for client in clients:
        out, _ = client.communicate(timeout=SECONDS + 60)
        counted = re.search(r'([0-9]+) connections in [0-9.]+s', out)
        if not counted:
            raise SystemExit('s_time said: ' + out)
        total += int(counted.group(1))
    return total / (time.monotonic() - start), total / max(cpu_seconds(pid) - cpu, 1e-9)


def spread(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(round(0.9 * (len(values) - 1))))]
    return '%.1f ms | %.1f ms | %.1f ms | %.1f ms' % (
        values[0] * 1000, statistics.median(values) * 1000, p90 * 1000, values[-1] * 1000)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    host = os.path.join(build, 'qarn-webapi')
    folder = tempfile.mkdtemp(prefix='qarn-tls-bench-')
    root = os.path.join(folder, 'device')
    env = dict(os.environ, QARN_ROOT=root, QARN_SIM_LIVE='1')
    serve = None
    try:
        run([host, 'exec', '--api', FTP_API, '--version', '3', '--method', 'set', '--params',
             json.dumps({'enable_ftp': True, 'enable_ftps': True, 'portnum': FTP_PORT})], env)
        serve = subprocess.Popen([host, 'serve', '--tls', '--listen', '127.0.0.1:0',
                                  '--token-file', folder + '/token'],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, QARN_ROOT=root), text=True)
        found = re.search(r'serving https://127\.0\.0\.1:([0-9]+)/', serve.stdout.readline())
        if not found:
            raise SystemExit('serve did not start')
        https = int(found.group(1))
        run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
             '-nodes', '-keyout', folder + '/ca.key', '-out', folder + '/ca.crt', '-subj',
             '/CN=Bench CA', '-days', '2', '-addext', 'basicConstraints=critical,CA:TRUE',
             '-addext', 'keyUsage=critical,keyCertSign,cRLSign'])
        with open(folder + '/leaf.ext', 'w') as out:
            out.write('basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s\n'
                      'extendedKeyUsage=serverAuth\n' % NAME)
        leaves = [leaf(folder, 'BE0C01'), leaf(folder, 'BE0C02')]

        command, to_https, to_ftps = [], [], []
        for i in range(IMPORTS):
            chain, key, der = leaves[i % 2]
            start = time.monotonic()
            run([host, 'certificate', 'import', '--cert', chain, '--key', key], env)
            command.append(time.monotonic() - start)
            https_took = reached(https_leaf, https, der)
            ftps_took = reached(ftps_leaf, FTP_PORT, der)
            if https_took is None or ftps_took is None:
                raise SystemExit('import %d: not seen by new connections within %.0f s '
                                 '(HTTPS %s, FTPS %s)' % (i, REACH_LIMIT, https_took, ftps_took))
            to_https.append(https_took)
            to_ftps.append(https_took + ftps_took)  # from the import's exit too
        print('| measure (%d imports) | min | median | p90 | max |' % IMPORTS)
        print('|---|---|---|---|---|')
        print('| `certificate import` (the command, start to exit) | %s |' % spread(command))
        print('| its exit to a new HTTPS connection with the new leaf | %s |' % spread(to_https))
        print('| its exit to a new FTPS session with the new leaf | %s |' % spread(to_ftps))
        print('| start of the import to the new leaf on both | %s |' % spread(
            [c + f for c, f in zip(command, to_ftps)]))

        self_signed, imported = [], []
        for _ in range(ROUNDS):
            run([host, 'certificate', 'reset'], env)
            self_signed.append(handshakes_per_second(https, serve.pid))
            chain, key, _ = leaves[0]
            run([host, 'certificate', 'import', '--cert', chain, '--key', key], env)
            imported.append(handshakes_per_second(https, serve.pid))
        print()
        print('| HTTPS handshakes (%d clients, %d s, %d rounds in turn) | per wall second, each '
              'round | median | per second of serve\'s processor time, each round | median |'
              % (CLIENTS, SECONDS, ROUNDS))
        print('|---|---|---|---|---|')
        medians = []
        for label, rates in (('serve\'s self-signed EC P-256', self_signed),
                             ('imported EC P-256 leaf (chain of 2)', imported)):
            wall = [r[0] for r in rates]
            cpu = [r[1] for r in rates]
            medians.append((statistics.median(wall), statistics.median(cpu)))
            print('| %s | %s | %.0f | %s | %.0f |' % (
                label, ', '.join('%.0f' % v for v in wall), medians[-1][0],
                ', '.join('%.0f' % v for v in cpu), medians[-1][1]))
        ratio = medians[1][1] / medians[0][1]
        print('| imported / self-signed | | %.2f | | %.2f |' % (medians[1][0] / medians[0][0],
                                                                ratio))
        slowest = max(c + f for c, f in zip(command, to_ftps))
        return 0 if ratio >= 0.9 and slowest < 1.0 else 1
    finally:
        if serve:
            serve.terminate()
            serve.wait(timeout=30)
        subprocess.run([host, 'exec', '--api', FTP_API, '--version', '3', '--method', 'set',
                        '--params', '{"enable_ftp":false,"enable_ftps":false}'],
                       capture_output=True, timeout=120, env=env)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
