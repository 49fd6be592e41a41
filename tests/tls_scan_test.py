"""testssl.sh (Debian's) on FTPS (pure-ftpd, AUTH TLS) and HTTPS (serve) under
each TLS policy: no protocol and no cipher outside the policy's profile is
offered, TLS 1.3 always is, TLS 1.2 exactly when the lowest version is 1.2.

    tls_scan_test.py --host QARN_WEBAPI [--summary FILE]

It runs inside tests/support/netns-run (as CTest runs it), as the machine's
root (live mode's daemons): pure-ftpd and serve listen on the loopback of
its own namespace. --summary writes what testssl found per service and
policy, as the README's table shows it.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

FTP_API = 'QARN.Core.VizoVuvo.FTP'
FTP_PORT = 2121
WAIT = 30
SCAN_SECONDS = 240

INTERMEDIATE = {'ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-RSA-AES128-GCM-SHA256',
                'ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-RSA-AES256-GCM-SHA384',
                'ECDHE-ECDSA-CHACHA20-POLY1305', 'ECDHE-RSA-CHACHA20-POLY1305',
                'DHE-RSA-AES128-GCM-SHA256', 'DHE-RSA-AES256-GCM-SHA384',
                'DHE-RSA-CHACHA20-POLY1305'}
SUITES = {'TLS_AES_128_GCM_SHA256', 'TLS_AES_256_GCM_SHA384', 'TLS_CHACHA20_POLY1305_SHA256'}

# Each policy: what may be offered (protocols by testssl's ids, TLS 1.2
# ciphers by OpenSSL's names, TLS 1.3 suites).
POLICIES = [
    ({'min_version': '1.2', 'profile': 'intermediate'}, {'TLS1_2', 'TLS1_3'}, INTERMEDIATE),
    ({'min_version': '1.3', 'profile': 'intermediate'}, {'TLS1_3'}, set()),
    ({'min_version': '1.3', 'profile': 'modern'}, {'TLS1_3'}, set()),
]
PROTOCOLS = ['SSLv2', 'SSLv3', 'TLS1', 'TLS1_1', 'TLS1_2', 'TLS1_3']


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


def run(argv, env, timeout=120):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if done.returncode != 0:
        raise AssertionError('%s: exit %d\n%s%s' % (' '.join(argv), done.returncode,
                                                     done.stdout, done.stderr))
    return done.stdout


def scan(target, starttls, folder, name):
    """testssl's protocols (-p) and ciphers per protocol (-E) of `target`:
    ({protocol id: offered}, {protocol id: [cipher names]})."""
    report = os.path.join(folder, name + '.json')
    argv = ['testssl', '--quiet', '--color', '0', '--warnings', 'off', '--nodns', 'none',
            '--connect-timeout', '10', '--openssl-timeout', '10', '-p', '-E',
            '--jsonfile', report]
    if starttls:
        argv += ['--starttls', starttls]
    done = subprocess.run(argv + [target], capture_output=True, text=True,
                          timeout=SCAN_SECONDS)
    if not os.path.exists(report):
        raise AssertionError('testssl wrote no report for %s (exit %d):\n%s%s'
                             % (target, done.returncode, done.stdout, done.stderr))
    with open(report) as f:
        findings = json.load(f)
    protocols = {}
    ciphers = {}
    for finding in findings:
        ident = finding.get('id', '')
        if ident in PROTOCOLS:
            text = finding.get('finding', '')
            protocols[ident] = text.startswith('offered')
        match = re.match(r'cipher-(tls1(?:_[0-9])?|ssl[23])_x', ident)
        if match:
            # "TLS 1.2   xc02c   ECDHE-ECDSA-AES256-GCM-SHA384   ECDH 253 ..."
            words = finding.get('finding', '').split()
            protocol = match.group(1).upper().replace('SSL', 'SSLv')
            ciphers.setdefault(protocol, []).append(words[3] if len(words) > 3 else '?')
    missing = [p for p in PROTOCOLS if p not in protocols]
    if missing:
        raise AssertionError('testssl did not say whether %s offers %s:\n%s%s'
                             % (target, missing, done.stdout, done.stderr))
    return protocols, ciphers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True)
    parser.add_argument('--summary')
    args = parser.parse_args()
    if os.geteuid() != 0:
        print('SKIP: live mode needs root')
        return 0
    if os.environ.get('QARN_TEST_NETNS') != '1':
        print('the scan runs in a network namespace of its own (tests/support/netns-run)')
        return 1
    if not shutil.which('testssl'):
        print('testssl.sh is not installed (scripts/install-deps test installs it)')
        return 1
    folder = tempfile.mkdtemp(prefix='qarn-tls-scan-')
    root = os.path.join(folder, 'device')
    env = dict(os.environ, QARN_ROOT=root, QARN_SIM_LIVE='1')
    serve = None
    failures = []
    summary = []
    try:
        run([args.host, 'exec', '--api', FTP_API, '--version', '3', '--method', 'set',
             '--params', json.dumps({'enable_ftp': True, 'enable_ftps': True,
                                     'portnum': FTP_PORT})], env)
        wait_for('pure-ftpd', lambda: listening(FTP_PORT))
        serve_env = dict(os.environ, QARN_ROOT=root)
        serve = subprocess.Popen(
            [args.host, 'serve', '--tls', '--listen', '127.0.0.1:0', '--token-file',
             os.path.join(folder, 'token')],
            stdout=subprocess.PIPE, stderr=open(os.path.join(folder, 'serve.err'), 'w'),
            env=serve_env, text=True)
        line = serve.stdout.readline()
        found = re.search(r'serving https://127\.0\.0\.1:([0-9]+)/', line)
        if not found:
            raise AssertionError('no start line from serve: %r' % line)
        https_port = int(found.group(1))
        for policy, protocols_allowed, ciphers_allowed in POLICIES:
            run([args.host, 'tls', '--set', json.dumps(policy)], env)
            wait_for('pure-ftpd after the policy', lambda: listening(FTP_PORT))
            label = '%s %s' % (policy['min_version'], policy['profile'])
            services = [('HTTPS', '127.0.0.1:%d' % https_port, None),
                        ('FTPS', '127.0.0.1:%d' % FTP_PORT, 'ftp')]
            for service, target, starttls in services:
                name = '%s-%s-%s' % (service, policy['min_version'], policy['profile'])
                protocols, ciphers = scan(target, starttls, folder, name)
                offered = {p for p, yes in protocols.items() if yes}
                where = '%s under %s' % (service, label)
                if offered != protocols_allowed:
                    failures.append('%s offers %s, the policy %s'
                                    % (where, sorted(offered), sorted(protocols_allowed)))
                outside = set(ciphers.get('TLS1_2', [])) - ciphers_allowed
                if outside:
                    failures.append('%s offers TLS 1.2 ciphers outside the profile: %s'
                                    % (where, sorted(outside)))
                suites = set(ciphers.get('TLS1_3', []))
                if suites - SUITES or not suites:
                    failures.append('%s offers the TLS 1.3 suites %s' % (where, sorted(suites)))
                for old in ('SSLv2', 'SSLv3', 'TLS1', 'TLS1_1'):
                    if ciphers.get(old):
                        failures.append('%s has %s ciphers: %s' % (where, old, ciphers[old]))
                summary.append('| %s | %s | %s | %s | %s |' % (
                    service, label, ', '.join(sorted(offered)) or 'none',
                    ', '.join(ciphers.get('TLS1_2', [])) or 'none',
                    ', '.join(ciphers.get('TLS1_3', [])) or 'none'))
    finally:
        if serve:
            serve.terminate()
            try:
                serve.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                serve.kill()
                serve.wait()
        subprocess.run([args.host, 'exec', '--api', FTP_API, '--version', '3', '--method',
                        'set', '--params', '{"enable_ftp":false,"enable_ftps":false}'],
                       capture_output=True, timeout=120, env=env)
        shutil.rmtree(folder, ignore_errors=True)
    print('\n'.join(summary))
    if args.summary:
        with open(args.summary, 'w') as f:
            f.write('\n'.join(summary) + '\n')
    if failures:
        print('\n'.join(failures))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
