"""The certbot deploy hook end to end: Debian's ACME test server pebble
issues a certificate for nas.test to certbot (standalone http-01 on a
loopback port; PEBBLE_VA_ALWAYS_VALID=1 skips the validation), the hook
imports it into the device that its settings file names, and serve, run as
the device's own account as the package's service runs, answers with it.
A forced renewal while an HTTPS keep-alive connection is open: that
connection finishes on the old certificate, new ones get the new serial.

    acme_hook_test.py --host QARN_WEBAPI --hook-template dist/certbot-deploy-hook.in

It runs inside tests/support/netns-run (as CTest runs it), as the machine's
root: pebble, certbot and serve listen on the loopback of its own namespace.
"""
import argparse
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

NAME = 'nas.test'
WAIT = 30
ACCOUNT = 'nobody'


def wait_for(what, ready, seconds=WAIT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


def listening(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=1).close()
        return True
    except OSError:
        return False


def run(argv, **kwargs):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)
    if done.returncode != 0:
        raise AssertionError('%s: exit %d\n%s%s' % (argv[0], done.returncode, done.stdout,
                                                     done.stderr))
    return done.stdout


def serial_of(der):
    out = subprocess.run(['openssl', 'x509', '-inform', 'der', '-noout', '-serial'],
                         input=der, capture_output=True, timeout=20, check=True).stdout
    return out.decode().strip()


class Case:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.processes = []
        self.root = os.path.join(scratch, 'device')
        self.ports = iter(range(20000, 20100))

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   **kwargs)
        self.processes.append(process)
        return process

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=WAIT)

    def pebble(self):
        """pebble with a TLS certificate of its own for its directory."""
        key = os.path.join(self.scratch, 'pebble.key')
        self.pebble_ca = os.path.join(self.scratch, 'pebble.crt')
        run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
             '-nodes', '-keyout', key, '-out', self.pebble_ca, '-days', '2', '-subj',
             '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'])
        self.acme_port = next(self.ports)
        self.management_port = next(self.ports)
        self.challenge_port = next(self.ports)
        config = os.path.join(self.scratch, 'pebble.json')
        with open(config, 'w', encoding='utf-8') as out:
            json.dump({'pebble': {
                'listenAddress': '127.0.0.1:%d' % self.acme_port,
                'managementListenAddress': '127.0.0.1:%d' % self.management_port,
                'certificate': self.pebble_ca, 'privateKey': key,
                'httpPort': self.challenge_port, 'tlsPort': next(self.ports),
                'ocspResponderURL': '', 'externalAccountBindingRequired': False}}, out)
        environment = dict(os.environ, PEBBLE_VA_ALWAYS_VALID='1', PEBBLE_VA_NOSLEEP='1',
                           PEBBLE_WFE_NONCEREJECT='0', PEBBLE_AUTHZREUSE='0')
        self.start(['/usr/bin/pebble', '-config', config], env=environment, cwd=self.scratch)
        wait_for('pebble', lambda: listening(self.acme_port) and listening(self.management_port))

    def issuer_file(self):
        """pebble's issuing root (made anew at each start of pebble)."""
        context = ssl.create_default_context(cafile=self.pebble_ca)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        with opener.open('https://127.0.0.1:%d/roots/0' % self.management_port,
                         timeout=WAIT) as answer:
            pem = answer.read()
        path = os.path.join(self.scratch, 'acme-root.crt')
        with open(path, 'wb') as out:
            out.write(pem)
        return path

    def hook(self):
        """The packaged hook with the built host and a settings file of the
        test's own, which names the device root."""
        settings = os.path.join(self.scratch, 'qarn-webapi.default')
        with open(settings, 'w', encoding='utf-8') as out:
            out.write('QARN_WEBAPI_LISTEN=\nQARN_ROOT="%s"\n' % self.root)
        with open(self.args.hook_template, encoding='utf-8') as template:
            text = template.read()
        text = (text.replace('@QARN_DEFAULTS_FILE@', settings)
                .replace('@QARN_HOST_PROGRAM@', self.args.host)
                .replace('@QARN_CERTBOT_HOOK@', 'HOOK'))
        assert '@' not in text.replace('$@', ''), text
        path = os.path.join(self.scratch, 'certbot-deploy-hook')
        with open(path, 'w', encoding='utf-8') as out:
            out.write(text)
        os.chmod(path, 0o755)
        return path

    def serve(self):
        """serve --tls as the device's account (the package's plain service
        runs as its own account on a device tree of that account)."""
        account = pwd.getpwnam(ACCOUNT)
        os.chmod(self.scratch, 0o755)
        os.makedirs(self.root)
        run([self.args.host, 'exec', '--api', 'QARN.Core.VizoVuvo.FTP', '--version', '3',
             '--method', 'get'], env=dict(os.environ, QARN_ROOT=self.root))
        run(['chown', '-R', '%d:%d' % (account.pw_uid, account.pw_gid), self.root])
        self.serve_port = next(self.ports)
        out = os.path.join(self.scratch, 'serve.out')
        as_account = ['setpriv', '--reuid', str(account.pw_uid), '--regid', str(account.pw_gid),
                      '--clear-groups']
        # A build tree below a folder that the account cannot enter (a clone
        # in a private temporary folder) cannot be run as the account: serve
        # then runs as root, and the stored pair's owner is still checked.
        if subprocess.run(as_account + ['test', '-x', self.args.host]).returncode != 0:
            print('the build tree is out of reach of %s: serve runs as root' % ACCOUNT)
            as_account = []
        with open(out, 'w', encoding='utf-8') as start_line:
            process = subprocess.Popen(
                as_account + [
                 self.args.host, 'serve', '--tls', '--idle-timeout', '180', '--listen',
                 '127.0.0.1:%d' % self.serve_port, '--token-file',
                 os.path.join(self.root, 'run', 'webapi.token')],
                stdout=start_line, stderr=subprocess.DEVNULL,
                env=dict(os.environ, QARN_ROOT=self.root))
        self.processes.append(process)

        def started():
            with open(out, encoding='utf-8') as text:
                return '#token=' in text.read()
        wait_for('serve', started)
        with open(out, encoding='utf-8') as text:
            self.token = text.read().split('#token=')[1].split()[0]

    def certbot(self, *words):
        started = time.monotonic()
        folders = []
        for name in ('config', 'work', 'logs'):
            folders += ['--%s-dir' % name, os.path.join(self.scratch, 'certbot-' + name)]
        environment = dict(os.environ, REQUESTS_CA_BUNDLE=self.pebble_ca)
        environment.pop('HTTPS_PROXY', None)
        environment.pop('https_proxy', None)
        out = run(['/usr/bin/certbot', *words, '--non-interactive', *folders], env=environment)
        print('certbot %s: %.1f s' % (words[0], time.monotonic() - started), flush=True)
        return out

    def connect(self, cafile):
        """An HTTPS keep-alive connection to serve, verified by name."""
        context = ssl.create_default_context(cafile=cafile)
        connection = http.client.HTTPSConnection(NAME, self.serve_port, context=context,
                                                 timeout=WAIT)
        raw = socket.create_connection(('127.0.0.1', self.serve_port), timeout=WAIT)
        connection.sock = context.wrap_socket(raw, server_hostname=NAME)
        return connection

    def status(self, connection):
        connection.request('GET', '/api/status',
                           headers={'Authorization': 'Bearer ' + self.token})
        answer = connection.getresponse()
        body = json.loads(answer.read())
        return answer.status, body, serial_of(connection.sock.getpeercert(True))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--hook-template', required=True)
    args = parser.parse_args()
    if os.environ.get('QARN_TEST_NETNS') != '1':
        print('runs in a network namespace of its own: tests/support/netns-run -- ...')
        return 1
    if os.geteuid() != 0:
        print('needs root (certbot, serve as the device account)')
        return 1
    for program in ('/usr/bin/pebble', '/usr/bin/certbot'):
        if not os.path.exists(program):
            print('missing %s (scripts/install-deps test)' % program)
            return 1
    scratch = tempfile.mkdtemp(prefix='qarn-acme-')
    case = Case(args, scratch)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        case.pebble()
        hook = case.hook()
        case.serve()
        # Before the issue: serve's self-signed certificate, which the
        # ACME CA's root does not verify.
        root_ca = case.issuer_file()
        try:
            case.connect(root_ca)
            raise AssertionError('the self-signed certificate verified')
        except ssl.SSLCertVerificationError:
            pass
        case.certbot('certonly', '--agree-tos', '--register-unsafely-without-email',
                     '--server', 'https://127.0.0.1:%d/dir' % case.acme_port,
                     '--standalone', '--http-01-address', '127.0.0.1',
                     '--http-01-port', str(case.challenge_port), '-d', NAME,
                     '--deploy-hook', hook)
        kept = case.connect(root_ca)
        code, body, issued = case.status(kept)
        assert code == 200, (code, body)
        days = body['data']['certificate']['days_left']
        assert days > 30, body
        shown = json.loads(run([args.host, 'certificate'],
                               env=dict(os.environ, QARN_ROOT=case.root)))
        assert shown['data']['subject_alt_names'] == ['DNS:' + NAME] or \
            NAME in json.dumps(shown['data']['subject_alt_names']), shown
        assert issued.lower().endswith(shown['data']['serial'].lower().replace(':', '')), \
            (issued, shown['data']['serial'])
        device = os.stat(os.path.join(case.root, 'etc', 'tls', 'device.pem'))
        assert device.st_mode & 0o777 == 0o600, oct(device.st_mode)
        assert device.st_uid == pwd.getpwnam(ACCOUNT).pw_uid, device.st_uid

        # A forced renewal while the kept-alive connection is open.
        # certbot sleeps a random time before renewals that no terminal asked for.
        case.certbot('renew', '--force-renewal', '--no-random-sleep-on-renew')
        fresh = case.connect(root_ca)
        code, _, renewed = case.status(fresh)
        assert code == 200
        assert renewed != issued, (renewed, issued)
        code, _, still = case.status(kept)
        assert code == 200 and still == issued, (code, still, issued)
        kept.close()
        fresh.close()
        print('issued %s, renewed %s: ok' % (issued, renewed))
        return 0
    finally:
        case.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
