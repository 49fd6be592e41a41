"""Real clients of a `serve --live` device from a Python test: free loopback
ports of the test's own network namespace, a large file that takes no room,
held downloads with curl (stopped by pid), and bounded waits on the open
sessions that the device lists.

A test that uses this runs inside tests/support/netns-run (as CTest runs it):
only its own daemons and clients bind ports there.
"""
import json
import os
import socket
import subprocess
import time
import urllib.request

CURL = '/usr/bin/curl'
FTP_API = 'QARN.Core.VizoVuvo.FTP'
SFTP_API = 'QARN.Core.VizoVuvo.FTP.SFTP'
# The sample logins of a fresh root in live mode.
ALICE = 'alice:alice-live'
ADMIN = 'admin:admin-live'
BIG_FILE = '/volume1/public/big.bin'  # under the device root
FTP_BIG = '/%2Fpublic/big.bin'
SFTP_BIG = '/public/big.bin'
WAIT = 20

_next_port = [20000]
# Loopback, whatever proxy the machine's environment names.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def machine_root():
    """Whether this process is the machine's root (not root of a user
    namespace): the daemons need it."""
    if os.geteuid() != 0:
        return False
    try:
        with open('/proc/self/uid_map', encoding='ascii') as ids:
            return ids.read().split() == ['0', '0', '4294967295']
    except OSError:
        return False


def in_own_namespace():
    return os.environ.get('QARN_TEST_NETNS') == '1'


def free_port():
    """A free loopback port below the kernel's range of outgoing ports, handed
    out in turn so that no two daemons of a test want the same one."""
    while _next_port[0] < 32768:
        port = _next_port[0]
        _next_port[0] += 1
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind(('127.0.0.1', port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError('no free loopback port left below 32768')


def big_file(root, path=BIG_FILE):
    """A 2 GiB file read as zeros: a download of it at a limited rate stays
    open for the whole test."""
    full = root + path
    with open(full, 'wb') as out:
        out.truncate(2 * 1024 * 1024 * 1024)
    os.chmod(full, 0o644)


class Client:
    """A held download with curl at 2 MB/s, ended by pid in stop()."""

    def __init__(self, url, login, extra=()):
        self.process = subprocess.Popen(
            [CURL, '-sS', '--limit-rate', '2m', '--max-time', '120', '-o', '/dev/null',
             '--user', login] + list(extra) + [url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, seconds=40):
        """curl's exit status once it ended within `seconds`, None otherwise."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stderr.close()


def ftp_download(port, login):
    return Client('ftp://127.0.0.1:%d%s' % (port, FTP_BIG), login)


def sftp_download(port, login):
    return Client('sftp://127.0.0.1:%d%s' % (port, SFTP_BIG), login, ['-k'])


def request(base, token, method, path, params=None):
    """One request to the device's HTTP API; the envelope's data, or
    AssertionError with the envelope when it failed."""
    body = None if method == 'GET' else json.dumps(params or {}).encode()
    call = urllib.request.Request(
        base + path, method=method, data=body,
        headers={'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'})
    with _OPENER.open(call, timeout=WAIT) as answer:
        envelope = json.load(answer)
    if not envelope.get('success'):
        raise AssertionError('%s %s failed: %s' % (method, path, envelope))
    return envelope['data']


def enable_services(base, token, ftp_port, sftp_port=None):
    """FTP on `ftp_port` and, when given, SFTP on `sftp_port`, as the page
    and Ansible set them."""
    request(base, token, 'POST', '/api/%s/3/set' % FTP_API,
            {'enable_ftp': True, 'enable_ftps': False, 'portnum': ftp_port})
    if sftp_port:
        request(base, token, 'POST', '/api/%s/1/set' % SFTP_API,
                {'enable': True, 'portnum': sftp_port})


def sessions(base, token):
    return request(base, token, 'GET', '/api/sessions')


def wait_for_sessions(base, token, wanted, seconds=WAIT):
    """The open sessions once each (login, protocol, count) of `wanted` is
    listed with a transfer under way, within `seconds`; AssertionError with
    the last list otherwise."""
    deadline = time.monotonic() + seconds
    listed = None
    while time.monotonic() < deadline:
        listed = sessions(base, token)
        if all(len(of(listed, login, protocol, moving=True)) == count
               for login, protocol, count in wanted):
            return listed
        time.sleep(0.2)
    raise AssertionError('sessions %s not listed within %d s: %s' % (wanted, seconds, listed))


def of(listed, login, protocol=None, moving=False):
    """The listed sessions of `login` (over `protocol`); with `moving`, only
    those whose transfer has moved bytes."""
    return [s for s in listed['sessions'] if s['login'] == login and
            (protocol is None or s['protocol'] == protocol) and
            (not moving or (s.get('transfer') or {}).get('bytes', 0) > 0)]


def wait_until_moved(base, token, session, seconds=WAIT):
    """Waits until the listed `session` has moved bytes past those it had;
    AssertionError when it is gone or stands still."""
    deadline = time.monotonic() + seconds
    now = None
    while time.monotonic() < deadline:
        now = [s for s in sessions(base, token)['sessions'] if s['id'] == session['id']]
        if not now:
            raise AssertionError('session %s is gone' % session['id'])
        if (now[0].get('transfer') or {}).get('bytes', 0) > session['transfer']['bytes']:
            return now[0]
        time.sleep(0.2)
    raise AssertionError('session %s moved no bytes within %d s: %s' % (session['id'], seconds, now))
