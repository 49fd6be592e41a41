#!/usr/bin/python3
"""The collection qarn.fileservices with real playbooks against real
`qarn-webapi serve` processes, each on a fresh device root.

    playbook_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                     --web-dir web --collections ansible [unittest options and names]

What a run did is checked in ansible's own result (json callback) and in
the store files under each device root.
"""
import argparse
import base64
import glob
import hashlib
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.request

# The tests import from the source tree; nothing is compiled into it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import live_clients  # noqa: E402
from fleet import FleetTest, MeddlingProxy, read_lines, read_store, snapshot  # noqa: E402

COLLECTION = ('qarn', 'fileservices')
MODULES = ('ftp', 'ftp_security', 'sftp', 'ftp_chroot', 'file_services_info', 'session',
           'sftp_key', 'sftp_authority')

# One play that sets every API; each device gets its own FTP port and
# external address from its host variables.
SETTINGS = [
    {'name': 'ftp', 'qarn.fileservices.ftp': {
        'enable_ftps': True, 'portnum': '{{ ftp_port }}', 'custom_port_range': True,
        'custom_port': '50000:50100', 'utf8_mode': 2, 'use_ext_ip': True,
        'ext_ip': '203.0.113.{{ device }}', 'timeout': 600, 'enable_flow_ctrl': True,
        'maxuploadrate': 1024, 'max_conn_per_ip': 4}},
    {'name': 'security', 'qarn.fileservices.ftp_security': {
        'user_chroot': True, 'anonymous': True, 'anonymous_chroot': True,
        'anonymous_chroot_share': 'public', 'enable_umask': True}},
    {'name': 'sftp', 'qarn.fileservices.sftp': {'enable': True, 'portnum': 2222}},
    {'name': 'chroot', 'qarn.fileservices.ftp_chroot': {'state': 'exact', 'rules': [
        {'type': 'user', 'name': 'alice', 'path': '/home'},
        {'type': 'group', 'name': 'users', 'path': '/public'}]}},
    {'name': 'info', 'qarn.fileservices.file_services_info': {}},
]


def device_vars(number):
    return {'ftp_port': 2120 + number, 'device': number}


class SettingsTest(FleetTest):
    """A fleet of three set by one play: stored on every device, then no
    change on the next run; check mode stores nothing and shows the diff."""

    def test_first_run_stores_everything_and_second_run_changes_nothing(self):
        inventory = self.fleet_inventory(**dict(('dev%d' % n, device_vars(n)) for n in (1, 2, 3)))
        first = self.run_playbook(inventory, SETTINGS)
        self.assertEqual(first.status, 0, first.describe())
        for number, root in enumerate(self.roots, start=1):
            host = 'dev%d' % number
            with self.subTest(host=host):
                self.assertEqual(first.stats(host)['changed'], 4)
                ftp = read_store(root, 'ftp.conf')
                self.assertEqual(
                    {key: ftp[key] for key in (
                        'portnum', 'custom_port_min', 'custom_port_max', 'enabled_services',
                        'enable_utf8', 'use_utf8', 'use_ext_ip', 'timeout', 'enable_flow_ctrl',
                        'maxuploadrate', 'max_conn_per_ip', 'user_chroot', 'anonymous',
                        'anonymous_chroot', 'anonymous_chroot_share', 'umask')},
                    {'portnum': str(2120 + number), 'custom_port_min': '50000',
                     'custom_port_max': '50100', 'enabled_services': '3', 'enable_utf8': '1',
                     'use_utf8': '1', 'use_ext_ip': '1', 'timeout': '600',
                     'enable_flow_ctrl': '1', 'maxuploadrate': '1024', 'max_conn_per_ip': '4',
                     'user_chroot': '1', 'anonymous': '1', 'anonymous_chroot': '1',
                     'anonymous_chroot_share': 'public', 'umask': '1'})
                self.assertEqual(read_store(root, 'qarninfo.conf')['ftp_ext_ip'],
                                 '203.0.113.%d' % number)
                self.assertEqual(read_store(root, 'sftp.conf')['portnum'], '2222')
                self.assertEqual(read_store(root, 'services.conf')['sftp.runkey'], '1')
                self.assertEqual(read_lines(root, 'ftp_chroot.conf'),
                                 ['user:1025:/home', 'group:100:/public'])
                info = first.named('info', host)
                self.assertEqual(info['ftp']['portnum'], 2120 + number)
                self.assertEqual(info['ftp']['custom_port'], '50000:50100')
                self.assertEqual(info['ftp_security']['anonymous_chroot_share'], 'public')
                self.assertEqual(info['sftp'], {'enable': True, 'portnum': 2222})
                self.assertEqual(info['ftp_chroot']['total'], 2)
                self.assertEqual(first.named('ftp', host)['settings'], info['ftp'])

        stored = [snapshot(root) for root in self.roots]
        second = self.run_playbook(inventory, SETTINGS)
        self.assertEqual(second.status, 0, second.describe())
        for number, root in enumerate(self.roots, start=1):
            with self.subTest(host='dev%d' % number):
                self.assertEqual(second.stats('dev%d' % number)['changed'], 0)
                self.assertEqual(snapshot(root), stored[number - 1])

    def test_check_mode_reports_changes_stores_nothing_and_shows_the_diff(self):
        inventory = self.fleet_inventory(**dict(('dev%d' % n, device_vars(n)) for n in (1, 2, 3)))
        before = [snapshot(root) for root in self.roots]
        run = self.run_playbook(inventory, SETTINGS, '--check', '--diff', callback='default')
        self.assertEqual(run.status, 0, run.describe())
        for number, root in enumerate(self.roots, start=1):
            with self.subTest(host='dev%d' % number):
                self.assertRegex(run.out, r'dev%d\s+: ok=5\s+changed=4\s' % number)
                self.assertEqual(snapshot(root), before[number - 1])
        # The diff names each changed field with its old and new value.
        for line in ('-    "portnum": 21,', '+    "portnum": 2121,', '+    "portnum": 2123,',
                     '-    "custom_port_range": false,', '+    "custom_port_range": true,',
                     '-    "anonymous": false,', '+    "anonymous": true,',
                     '-    "enable": false,', '+    "enable": true,',
                     '+user alice /home', '+group users /public'):
            self.assertIn(line, run.out.splitlines(), run.describe())


class FailureTest(FleetTest):
    """A host that fails says why, in the device's words, and the other
    hosts are done."""

    def test_refused_port_fails_that_host_with_code_and_words(self):
        # 445 is held by smb and 5000 by http in the sample device.
        inventory = self.fleet_inventory(
            dev1={'ftp_port': 2121, 'sftp_port': 2222},
            dev2={'ftp_port': 445, 'sftp_port': 2222},
            dev3={'ftp_port': 2123, 'sftp_port': 5000})
        untouched = snapshot(self.roots[1])
        run = self.run_playbook(inventory, [
            {'name': 'ftp', 'qarn.fileservices.ftp': {'portnum': '{{ ftp_port }}'}},
            {'name': 'sftp', 'qarn.fileservices.sftp': {'enable': True,
                                                        'portnum': '{{ sftp_port }}'}}])
        self.assertNotEqual(run.status, 0)
        refused = run.named('ftp', 'dev2')
        self.assertTrue(refused['failed'])
        self.assertIn('The FTP port is already used by another service. (code 1903)',
                      refused['msg'])
        self.assertEqual(refused['code'], 1903)
        self.assertEqual(snapshot(self.roots[1]), untouched)
        refused = run.named('sftp', 'dev3')
        self.assertIn('The SFTP port is already used by another service. (code 1951)',
                      refused['msg'])
        self.assertEqual(read_store(self.roots[2], 'ftp.conf')['portnum'], '2123')
        self.assertEqual(read_store(self.roots[2], 'sftp.conf')['portnum'], '22')
        self.assertEqual(run.stats('dev1')['failures'], 0)
        self.assertEqual(read_store(self.roots[0], 'ftp.conf')['portnum'], '2121')
        self.assertEqual(read_store(self.roots[0], 'sftp.conf')['portnum'], '2222')

    def test_wrong_token_missing_token_file_and_device_down(self):
        self.servers[1].stop()
        wrong = self.servers[0].token[::-1]
        if wrong == self.servers[0].token:
            wrong = 'f' * 64 if wrong != 'f' * 64 else 'e' * 64
        inventory = self.write_inventory({
            'dev1': self.host_vars(1, ansible_httpapi_pass=wrong),
            # The same device under another user gets its own connection.
            'dev1-file': dict(self.host_vars(1, ansible_user='file',
                                             qarn_token_file=os.path.join(self.folder, 'none')),
                              ansible_httpapi_pass=None),
            'dev2': self.host_vars(2),
            'dev3': dict(self.host_vars(3, qarn_token_file=self.servers[2].token_file),
                         ansible_httpapi_pass=None),
        })
        untouched = snapshot(self.roots[0])
        run = self.run_playbook(inventory, [
            {'name': 'sftp', 'qarn.fileservices.sftp': {'enable': True, 'portnum': 2222}}])
        self.assertNotEqual(run.status, 0)
        cases = {
            'dev1': 'The access token is missing or wrong. (code 4010)',
            'dev1-file': 'does not exist or is not a regular file',
            'dev2': 'The server cannot be reached. Check that qarn-webapi serve is still running.',
        }
        for host, words in cases.items():
            with self.subTest(host=host):
                result = run.named('sftp', host)
                self.assertTrue(result['failed'])
                self.assertIn(words, result['msg'])
        self.assertEqual(snapshot(self.roots[0]), untouched)
        self.assertTrue(run.named('sftp', 'dev3')['changed'])
        self.assertEqual(read_store(self.roots[2], 'sftp.conf')['portnum'], '2222')


class TlsTest(FleetTest):
    """A device over HTTPS with its self-signed certificate and the
    certificate checked: the failure names the untrusted certificate first,
    and how to trust it; trusted, the same task reads the device."""

    DEVICES = 1
    TLS = True

    def test_untrusted_certificate_is_named_with_how_to_trust_it(self):
        inventory = self.fleet_inventory(dev1={'ansible_httpapi_use_ssl': True,
                                               'ansible_httpapi_validate_certs': True})
        tasks = [{'name': 'info', 'qarn.fileservices.file_services_info': {}}]
        run = self.run_playbook(inventory, tasks)
        self.assertNotEqual(run.status, 0)
        msg = run.named('info', 'dev1')['msg']
        self.assertIn("The device's TLS certificate is not trusted by the control node "
                      "([SSL: CERTIFICATE_VERIFY_FAILED]", msg)
        self.assertNotIn('cannot be reached', msg)
        for words in ('run/tls/serve.crt', 'update-ca-certificates',
                      'needs ansible.netcommon 5.2', 'validate_certs: false'):
            self.assertIn(words, msg)
        # Trusted (here through OpenSSL's SSL_CERT_FILE rather than the
        # machine's store), the certificate passes the check.
        certificate = os.path.join(self.roots[0], 'run', 'tls', 'serve.crt')
        run = self.run_playbook(inventory, tasks, env={'SSL_CERT_FILE': certificate})
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('info', 'dev1')['sftp'], {'enable': False, 'portnum': 22})


class RevisionTest(FleetTest):
    """Each write carries the revision that its module read: a change made
    on the device in between fails that host, and the change stays."""

    # What a second administrator changes on dev2 between each module's read
    # and its write, and what the device must still hold afterwards.
    MEDDLE = {
        '/api/QARN.Core.VizoVuvo.FTP/3/set': {'enable_ftp': True, 'enable_ftps': False,
                                             'timeout': 120},
        '/api/QARN.Core.VizoVuvo.FTP.Security/1/set': {'enable_umask': True},
        '/api/QARN.Core.VizoVuvo.FTP.SFTP/1/set': {'enable': False, 'portnum': 2200},
        '/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save': {
            'rules': [{'type': 'user', 'name': 'guest', 'path': '/public'}]},
    }
    TASKS = [
        {'name': 'ftp', 'qarn.fileservices.ftp': {'portnum': 2121, 'timeout': 600},
         'ignore_errors': True},
        {'name': 'security', 'qarn.fileservices.ftp_security': {'anonymous': True},
         'ignore_errors': True},
        {'name': 'sftp', 'qarn.fileservices.sftp': {'enable': True, 'portnum': 2222},
         'ignore_errors': True},
        {'name': 'chroot', 'qarn.fileservices.ftp_chroot': {
            'state': 'exact', 'rules': [{'name': 'alice', 'path': '/home'}]},
         'ignore_errors': True},
        {'name': 'info', 'qarn.fileservices.file_services_info': {}},
    ]

    def test_change_between_read_and_write_fails_that_host(self):
        proxy = MeddlingProxy(self.servers[1], self.MEDDLE)
        self.addCleanup(proxy.stop)
        inventory = self.fleet_inventory(dev2={'ansible_httpapi_port': proxy.port,
                                               'ansible_port': proxy.port})
        run = self.run_playbook(inventory, self.TASKS)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual([status for _, status, answer in proxy.meddled], [200] * 4)
        for route, tag in proxy.if_match.items():
            self.assertRegex(tag or '', r'^"[0-9a-f]{32}"$', route)
        for task in ('ftp', 'security', 'sftp', 'chroot'):
            with self.subTest(task=task):
                result = run.named(task, 'dev2')
                self.assertTrue(result.get('failed'), result)
                self.assertEqual(result['code'], 4120)
                self.assertIn('The settings changed on the device since they were read; '
                              'nothing was written.', result['msg'])
                for host in ('dev1', 'dev3'):
                    self.assertTrue(run.named(task, host)['changed'], host)
        # dev2 holds the other administrator's changes, not the modules'.
        ftp = read_store(self.roots[1], 'ftp.conf')
        self.assertEqual((ftp['timeout'], ftp['portnum'], ftp['umask'], ftp['anonymous']),
                         ('120', '21', '1', '0'))
        self.assertEqual(read_store(self.roots[1], 'sftp.conf')['portnum'], '2200')
        self.assertEqual(read_lines(self.roots[1], 'ftp_chroot.conf'), ['user:1026:/public'])
        for root in (self.roots[0], self.roots[2]):
            ftp = read_store(root, 'ftp.conf')
            self.assertEqual((ftp['timeout'], ftp['portnum'], ftp['anonymous']),
                             ('600', '2121', '1'))
            self.assertEqual(read_store(root, 'sftp.conf')['portnum'], '2222')
            self.assertEqual(read_lines(root, 'ftp_chroot.conf'), ['user:1025:/home'])
        revisions = run.named('info', 'dev1')['revisions']
        self.assertEqual(sorted(revisions), ['ftp', 'ftp_chroot', 'ftp_security', 'sftp'])


class GroupDefaultsTest(FleetTest):
    """module_defaults for the group qarn.fileservices.all hands its options
    to every module of the collection: a play of every module with the
    option that they all take."""

    def test_revision_check_for_the_whole_group(self):
        proxy = MeddlingProxy(self.servers[1], RevisionTest.MEDDLE)
        self.addCleanup(proxy.stop)
        inventory = self.fleet_inventory(dev2={'ansible_httpapi_port': proxy.port,
                                               'ansible_port': proxy.port})
        tasks = [dict((key, value) for key, value in task.items() if key != 'ignore_errors')
                 for task in RevisionTest.TASKS]
        tasks.append({'name': 'session', 'qarn.fileservices.session': {'login': 'alice'}})
        run = self.run_playbook(inventory, tasks, play={'module_defaults': {
            'group/qarn.fileservices.all': {'revision_check': False}}})
        self.assertEqual(run.status, 0, run.describe())
        for task in ('ftp', 'security', 'sftp', 'chroot'):
            for host in ('dev1', 'dev2', 'dev3'):
                self.assertTrue(run.named(task, host)['changed'], (task, host))
        # dev2's writes went without a revision, over the other administrator's
        # changes.
        self.assertEqual(len(proxy.if_match), 4)
        self.assertEqual(set(proxy.if_match.values()), {None})
        ftp = read_store(self.roots[1], 'ftp.conf')
        self.assertEqual((ftp['timeout'], ftp['portnum'], ftp['anonymous']), ('600', '2121', '1'))
        self.assertEqual(read_store(self.roots[1], 'sftp.conf')['portnum'], '2222')
        self.assertEqual(read_lines(self.roots[1], 'ftp_chroot.conf'), ['user:1025:/home'])


class InputTest(FleetTest):
    """Options the device cannot take fail before anything is sent."""

    DEVICES = 1

    CASES = [
        ('ftp', {'custom_port_range': True, 'custom_port': '6000:5000'},
         'The first passive port (6000) must not be above the last (5000).'),
        ('ftp', {'custom_port': '50000:50100'}, 'custom_port needs custom_port_range: true'),
        ('ftp', {'custom_port_range': True}, 'custom_port is needed to turn custom_port_range on'),
        ('ftp', {'custom_port_range': True, 'custom_port': '50000-50100'},
         'custom_port must be FIRST:LAST'),
        ('ftp', {'portnum': 0}, 'portnum must be from 1 to 65535, not 0.'),
        ('ftp', {'max_conn_per_ip': -1}, 'max_conn_per_ip must be from 0 to 2147483647'),
        ('ftp', {'ext_ip': '203.0.113'}, 'ext_ip must be an IPv4 address'),
        ('ftp', {'ext_ip': '2001:db8::1'}, 'or a host name such as ftp.example.com'),
        ('ftp', {'ext_ip': 'nas1.example.org'}, 'longer than the 15 characters'),
        ('ftp', {'use_ext_ip': True}, 'ext_ip is needed with use_ext_ip: true'),
        ('ftp', {'utf8_mode': 3}, 'value of utf8_mode must be one of: 0, 1, 2'),
        ('ftp_security', {'anonymous_chroot': True}, 'anonymous_chroot_share is needed'),
        ('ftp_security', {'anonymous_chroot_share': 'x' * 492}, 'at most 491 bytes'),
        ('sftp', {'portnum': 65536}, 'portnum must be from 1 to 65535, not 65536.'),
        ('ftp_chroot', {'rules': [{'name': 'alice', 'path': 'public'}]}, 'path must start with /'),
        ('ftp_chroot', {'rules': [{'name': 'alice', 'path': '/public/../etc'}]},
         'path must have no ".." parts'),
        ('ftp_chroot', {'rules': [{'name': 'alice', 'path': '/public\nuser:0:/'}]},
         'no control characters'),
        ('ftp_chroot', {'rules': [{'name': 'alice', 'path': '/home'},
                                  {'name': 'alice', 'path': '/public'}]},
         'a second rule for the same user'),
        ('ftp_chroot', {'rules': [{'name': 'alice'}]}, 'path is required with state present'),
        ('ftp_chroot', {'rules': [{'name': ' ', 'path': '/home'}]},
         'name must be the name of a user or group'),
    ]

    def test_bad_options_fail_clearly_and_change_nothing(self):
        inventory = self.fleet_inventory()
        tasks = [{'name': 'case %d' % index, 'qarn.fileservices.' + module: args,
                  'ignore_errors': True}
                 for index, (module, args, _) in enumerate(self.CASES)]
        untouched = snapshot(self.roots[0])
        run = self.run_playbook(inventory, tasks)
        for index, (module, args, words) in enumerate(self.CASES):
            with self.subTest(module=module, args=args):
                result = run.named('case %d' % index, 'dev1')
                self.assertTrue(result.get('failed'), result)
                self.assertIn(words, result['msg'])
        self.assertEqual(snapshot(self.roots[0]), untouched)

    def test_a_host_name_is_an_external_address(self):
        run = self.run_playbook(self.fleet_inventory(), [
            {'name': 'named', 'qarn.fileservices.ftp': {'use_ext_ip': True,
                                                        'ext_ip': ' ftp.example.com '}}])
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(read_store(self.roots[0], 'qarninfo.conf')['ftp_ext_ip'],
                         'ftp.example.com')


class ChrootTest(FleetTest):
    """The rule list under exact, present and absent, one step after the
    other on one device."""

    DEVICES = 1

    # (task arguments, check mode, changed, the rules listed afterwards)
    STEPS = [
        ({'state': 'exact', 'rules': [{'name': 'alice', 'path': '/home'},
                                      {'type': 'group', 'name': 'users', 'path': '/public'}]},
         False, True, ['user alice /home', 'group users /public']),
        # The order is not compared.
        ({'state': 'exact', 'rules': [{'type': 'group', 'name': 'users', 'path': '/public'},
                                      {'name': 'alice', 'path': '/home'}]},
         False, False, ['user alice /home', 'group users /public']),
        # present changes the path of the account's rule in its place.
        ({'rules': [{'name': 'alice', 'path': '/photo'}]},
         False, True, ['user alice /photo', 'group users /public']),
        ({'rules': [{'name': 'guest', 'path': '/public'}]},
         False, True, ['user alice /photo', 'group users /public', 'user guest /public']),
        ({'rules': [{'name': 'guest', 'path': '/public'}]},
         False, False, ['user alice /photo', 'group users /public', 'user guest /public']),
        ({'state': 'absent', 'rules': [{'name': 'guest'}]},
         False, True, ['user alice /photo', 'group users /public']),
        ({'state': 'absent', 'rules': [{'name': 'guest'}]},
         False, False, ['user alice /photo', 'group users /public']),
        # absent with a path removes only a rule with that path.
        ({'state': 'absent', 'rules': [{'name': 'alice', 'path': '/home'}]},
         False, False, ['user alice /photo', 'group users /public']),
        # The device leaves out a rule for an unknown account: reported,
        # and no change once the rest is stored.
        ({'state': 'exact', 'rules': [{'name': 'alice', 'path': '/photo'},
                                      {'name': 'nosuch', 'path': '/home'}]},
         False, True, ['user alice /photo']),
        ({'state': 'exact', 'rules': [{'name': 'alice', 'path': '/photo'},
                                      {'name': 'nosuch', 'path': '/home'}]},
         False, False, ['user alice /photo']),
        # Check mode lists what it would store and stores nothing.
        ({'state': 'exact', 'rules': []}, True, True, []),
        ({'rules': [{'name': 'alice', 'path': '/public/missing'}]},
         False, True, ['user alice /public/missing']),
    ]

    def test_exact_present_absent_and_unknown_accounts(self):
        inventory = self.fleet_inventory()
        tasks = [{'name': 'step %d' % index, 'qarn.fileservices.ftp_chroot': args,
                  'check_mode': check, 'ignore_errors': True}
                 for index, (args, check, _, _) in enumerate(self.STEPS)]
        run = self.run_playbook(inventory, tasks, '--diff')
        self.assertEqual(run.status, 0, run.describe())
        for index, (args, check, changed, listed) in enumerate(self.STEPS):
            with self.subTest(step=index, args=args, check_mode=check):
                result = run.named('step %d' % index, 'dev1')
                self.assertFalse(result.get('failed'), result)
                self.assertEqual(result['changed'], changed)
                self.assertEqual(['%(type)s %(name)s %(path)s' % rule for rule in result['rules']],
                                 listed)
        self.assertEqual(read_lines(self.roots[0], 'ftp_chroot.conf'),
                         ['user:1025:/public/missing'])
        for index in (8, 9):
            result = run.named('step %d' % index, 'dev1')
            self.assertEqual(result['dropped'], [{'type': 'user', 'name': 'nosuch',
                                                  'path': '/home'}])
            self.assertIn('user nosuch (/home)', ' '.join(result['warnings']))
        moved = run.named('step 2', 'dev1')['diff']
        self.assertEqual(moved['before'], 'user alice /home\ngroup users /public\n')
        self.assertEqual(moved['after'], 'user alice /photo\ngroup users /public\n')
        # After the check-mode step the device still held the rule.
        missing = run.named('step 11', 'dev1')
        self.assertEqual(missing['diff']['before'], 'user alice /photo\n')
        self.assertFalse(missing['rules'][0]['path_exist'])
        self.assertIn('No folder exists on the device at the path of: user alice',
                      ' '.join(missing['warnings']))


class CollectionTest(FleetTest):
    """The collection as a whole: its documentation, its Python, and a build
    and install as the README describes it."""

    DEVICES = 1

    def source(self):
        return os.path.join(OPTIONS.collections, 'ansible_collections', *COLLECTION)

    def test_every_plugin_documents_itself_and_compiles(self):
        names = ['qarn.fileservices.' + module for module in MODULES]
        doc = subprocess.run(['ansible-doc', '--json'] + names, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, timeout=120, check=False)
        self.assertEqual(doc.returncode, 0, doc.stderr.decode())
        docs = json.loads(doc.stdout)
        for name in names:
            with self.subTest(plugin=name):
                self.assertIn(name, docs)
                for part in ('doc', 'examples', 'return'):
                    self.assertTrue(docs[name].get(part), part)
        self.assertIn('utf8_mode', docs['qarn.fileservices.ftp']['doc']['options'])
        plugin = subprocess.run(['ansible-doc', '-t', 'httpapi', 'qarn.fileservices.webapi'],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                timeout=120, check=False)
        self.assertEqual(plugin.returncode, 0, plugin.stderr.decode())
        self.assertIn('qarn_token_file', plugin.stdout.decode())
        sources = glob.glob(os.path.join(self.source(), '**', '*.py'), recursive=True)
        self.assertGreaterEqual(len(sources), len(MODULES) + 3)
        for path in sources:
            with self.subTest(source=path):
                with open(path, 'rb') as handle:
                    compile(handle.read(), path, 'exec', dont_inherit=True)

    @staticmethod
    def page_table(script, name):
        """The code -> words table `name` of the page's script, {} when the
        script has none."""
        start = script.find('const %s = {' % name)
        if start < 0:
            return {}
        table = script[start:script.index('};', start)]
        return dict((int(code), text.replace("\\'", "'"))
                    for code, text in re.findall(r"(\d+): '((?:[^'\\]|\\.)*)'", table))

    def test_words_for_codes_are_those_of_the_admin_page(self):
        sys.path.insert(0, OPTIONS.collections)
        from ansible_collections.qarn.fileservices.plugins.module_utils import codes
        with open(os.path.join(OPTIONS.web_dir, 'panel.js'), encoding='utf-8') as panel:
            script = panel.read()
        page = self.page_table(script, 'CODE_TEXT')
        self.assertGreater(len(page), 10)
        # 4120: the page's words name its panel; the collection's a task.
        page.pop(4120, None)
        self.assertIn(4120, codes.CODE_TEXT)
        self.assertEqual(dict((code, codes.CODE_TEXT.get(code)) for code in page), page)
        reading = self.page_table(script, 'READ_TEXT')
        self.assertEqual(dict((code, codes.READ_TEXT.get(code)) for code in reading), reading)
        self.assertIn("'%s'" % codes.OTHER_CODE_TEXT, script)
        self.assertIn("'%s'" % codes.UNREACHABLE_TEXT, script)

    def test_changelog_follows_the_releases(self):
        import yaml
        with open(os.path.join(self.source(), 'galaxy.yml'), encoding='utf-8') as handle:
            galaxy = yaml.safe_load(handle)
        with open(os.path.join(self.source(), 'changelogs', 'changelog.yaml'),
                  encoding='utf-8') as handle:
            releases = yaml.safe_load(handle)['releases']
        versions = sorted(releases, key=lambda text: tuple(int(part) for part in text.split('.')))
        self.assertEqual(versions[-1], galaxy['version'])
        for key in ('repository', 'documentation', 'issues'):
            self.assertRegex(galaxy.get(key) or '', r'^https://[a-z0-9.-]+\.example\.org/', key)
        # Each plugin is listed in the release that its version_added names.
        names = ['qarn.fileservices.' + module for module in MODULES]
        doc = subprocess.run(['ansible-doc', '--json'] + names, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env, timeout=120, check=False)
        self.assertEqual(doc.returncode, 0, doc.stderr.decode())
        for name, entry in json.loads(doc.stdout).items():
            with self.subTest(plugin=name):
                added = str(entry['doc']['version_added'])
                listed = [module['name'] for module in releases[added].get('modules', [])]
                self.assertIn(name.rsplit('.', 1)[1], listed)

    def test_built_and_installed_collection_reads_a_device(self):
        output = os.path.join(self.folder, 'dist')
        installed = os.path.join(self.folder, 'collections')
        build = subprocess.run(['ansible-galaxy', 'collection', 'build', self.source(),
                                '--output-path', output], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=self.env, timeout=120, check=False)
        self.assertEqual(build.returncode, 0, build.stdout.decode())
        archives = glob.glob(os.path.join(output, 'qarn-fileservices-*.tar.gz'))
        self.assertEqual(len(archives), 1)
        install = subprocess.run(['ansible-galaxy', 'collection', 'install', '--no-deps',
                                  '-p', installed, archives[0]], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, env=self.env, timeout=120, check=False)
        self.assertEqual(install.returncode, 0, install.stdout.decode())
        self.assertEqual(glob.glob(os.path.join(installed, '**', '__pycache__'), recursive=True),
                         [])
        run = self.run_playbook(self.fleet_inventory(), [
            {'name': 'info', 'qarn.fileservices.file_services_info': {}}],
            env={'ANSIBLE_COLLECTIONS_PATH': installed})
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('info', 'dev1')['sftp'], {'enable': False, 'portnum': 22})


class SharedAddressTest(FleetTest):
    """Devices on one address with only ansible_httpapi_port set per host
    share one persistent connection (Ansible keys it by address,
    ansible_port and user): a task fails, naming ansible_port, rather than
    reach a device other than its own host's."""

    TASKS = [
        {'name': 'sftp', 'qarn.fileservices.sftp': {'enable': True, 'portnum': '{{ sftp_port }}'}},
        {'name': 'ftp', 'qarn.fileservices.ftp': {'portnum': '{{ ftp_port }}'}},
    ]

    def shared_inventory(self):
        hosts = {}
        for number in range(1, self.DEVICES + 1):
            entry = self.host_vars(number, sftp_port=2220 + number, ftp_port=2120 + number)
            del entry['ansible_port']
            hosts['dev%d' % number] = entry
        return self.write_inventory(hosts)

    def assert_own_devices_only(self, run, forks):
        refused = []
        for number, root in enumerate(self.roots, start=1):
            host = 'dev%d' % number
            sftp_port = read_store(root, 'sftp.conf')['portnum']
            ftp_port = read_store(root, 'ftp.conf')['portnum']
            # Untouched, or set to this host's own values: never another's.
            self.assertIn(sftp_port, ('22', str(2220 + number)), run.describe())
            self.assertIn(ftp_port, ('21', str(2120 + number)), run.describe())
            # A task that no host reached (all failed before it) is not listed.
            ran = len(run.parsed['plays'][0]['tasks'])
            results = [run.task(index, host) for index in range(min(ran, len(self.TASKS)))]
            failed = [result for result in results if result and result.get('failed')]
            if failed:
                refused.append(host)
                self.assertIn('ansible_port', failed[0]['msg'], run.describe())
            else:
                self.assertEqual((sftp_port, ftp_port), (str(2220 + number), str(2120 + number)))
        # One connection serves one device: at most one host gets through.
        self.assertGreaterEqual(len(refused), self.DEVICES - 1, run.describe())
        self.assertNotEqual(run.status, 0)
        if forks == 1:
            # Hosts run in inventory order: the first claims the connection.
            self.assertEqual(refused, ['dev2', 'dev3'], run.describe())
            self.assertIn('Nothing was read or written', run.task(0, 'dev2')['msg'])

    def test_hosts_sharing_a_connection_fail_without_touching_another_device(self):
        inventory = self.shared_inventory()
        for forks in (1, 10):
            for attempt in ('first', 'again'):
                with self.subTest(forks=forks, attempt=attempt):
                    run = self.run_playbook(inventory, self.TASKS, '--forks', str(forks))
                    self.assert_own_devices_only(run, forks)
                    if forks == 1:
                        self.assertEqual(run.stats('dev1')['changed'],
                                         2 if attempt == 'first' else 0, run.describe())

class SharedDeviceTest(FleetTest):
    """Inventory names for one device (same address, port and user) share one
    persistent connection; each task still runs with its own host's token:
    the host with a wrong one fails with 4010 every time, the others never."""

    DEVICES = 1
    READS = 6

    def test_each_task_sends_its_own_hosts_token(self):
        server = self.servers[0]
        wrong = ''.join('0' if digit != '0' else '1' for digit in server.token)
        hosts = dict(('nas%d' % number, self.host_vars(1)) for number in (1, 2, 3))
        hosts['x1'] = self.host_vars(1, ansible_httpapi_pass=wrong)
        inventory = self.write_inventory(hosts)
        tasks = [{'name': 'read %d' % index, 'ignore_errors': True,
                  'qarn.fileservices.file_services_info': {}} for index in range(self.READS)]
        # A write too, by one right and the wrong token (two writers with the
        # right one could meet between read and write, 4120): the wrong
        # token's never lands, the right one's always does.
        tasks.append({'name': 'write', 'ignore_errors': True,
                      'when': "inventory_hostname in ('nas1', 'x1')",
                      'qarn.fileservices.sftp': {'enable': True, 'portnum': 2222}})
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                run = self.run_playbook(inventory, tasks, '--forks', '10')
                self.assertEqual(run.status, 0, run.describe())
                for index in range(len(tasks)):
                    result = run.task(index, 'x1')
                    self.assertTrue(result.get('failed'), (index, result))
                    self.assertEqual(result.get('code'), 4010, (index, result))
                    for host in ('nas1', 'nas2', 'nas3'):
                        result = run.task(index, host)
                        self.assertFalse(result.get('failed'), (index, host, result))
                        self.assertNotIn('code', result)
                self.assertEqual(read_store(self.roots[0], 'sftp.conf')['portnum'], '2222')


class SessionTest(FleetTest):
    """The open sessions: their counts in file_services_info, and the session
    module, which ends a login's sessions (none here: the devices run no
    daemons), in check mode too."""

    DEVICES = 1

    def test_counts_and_a_login_without_sessions(self):
        run = self.run_playbook(self.fleet_inventory(), [
            {'name': 'info', 'qarn.fileservices.file_services_info': {}},
            {'name': 'end', 'qarn.fileservices.session': {'login': 'alice', 'state': 'absent'}},
            {'name': 'check', 'check_mode': True,
             'qarn.fileservices.session': {'login': 'alice', 'protocol': 'sftp'}},
        ])
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('info', 'dev1')['sessions'], {'ftp': 0, 'ftps': 0, 'sftp': 0})
        for name in ('end', 'check'):
            self.assertFalse(run.named(name, 'dev1')['changed'])
            self.assertEqual(run.named(name, 'dev1')['closed'], [])

    def test_a_session_that_ended_meanwhile_is_no_failure(self):
        # The listing names a session of alice that is gone by the time it is
        # closed: the device answers the close with 4041.
        gone = {'id': 999999, 'protocol': 'ftp', 'login': 'alice', 'address': '127.0.0.1',
                'port': 40000, 'start': '2024-01-01T00:00:00Z'}

        def add_gone_session(method, route, status, answer):
            if method == 'GET' and route == '/api/sessions' and status == 200:
                envelope = json.loads(answer)
                envelope['data']['sessions'].append(gone)
                return json.dumps(envelope).encode()
            return None

        proxy = MeddlingProxy(self.servers[0], {}, rewrite=add_gone_session)
        self.addCleanup(proxy.stop)
        inventory = self.fleet_inventory(dev1={'ansible_httpapi_port': proxy.port,
                                               'ansible_port': proxy.port})
        run = self.run_playbook(inventory, [
            {'name': 'end', 'qarn.fileservices.session': {'login': 'alice', 'state': 'absent'}}])
        self.assertEqual(run.status, 0, run.describe())
        self.assertIn(('POST', '/api/sessions/999999/close'), proxy.requests)
        end = run.named('end', 'dev1')
        self.assertFalse(end.get('failed'), end)
        self.assertFalse(end['changed'])
        self.assertEqual(end['closed'], [])

    def test_bad_options_fail_clearly(self):
        run = self.run_playbook(self.fleet_inventory(), [
            {'name': 'end', 'qarn.fileservices.session': {'login': 'alice', 'protocol': 'smb'}},
        ])
        self.assertNotEqual(run.status, 0)
        self.assertIn('protocol', run.describe())


@unittest.skipUnless(live_clients.machine_root() and live_clients.in_own_namespace(),
                     'live mode needs the machine\'s root in a network namespace of its own')
class LiveSessionTest(FleetTest):
    """The session module and the counts on a `serve --live` device with real
    sessions: two held FTP downloads of alice, one FTP and one SFTP download of
    admin."""

    DEVICES = 1
    LIVE = True

    def held(self, client):
        self.addCleanup(client.stop)
        return client

    def test_counts_check_mode_and_absent_end_that_login_only(self):
        server = self.servers[0]
        base, token = 'http://127.0.0.1:%d' % server.port, server.token
        ftp_port = live_clients.free_port()
        sftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port, sftp_port)
        live_clients.big_file(server.root)
        alice = [self.held(live_clients.ftp_download(ftp_port, live_clients.ALICE))
                 for _ in range(2)]
        admin = [self.held(live_clients.ftp_download(ftp_port, live_clients.ADMIN)),
                 self.held(live_clients.sftp_download(sftp_port, live_clients.ADMIN))]
        listed = live_clients.wait_for_sessions(base, token,
                                                [('alice', 'ftp', 2), ('admin', 'ftp', 1), ('admin', 'sftp', 1)])
        alice_ids = sorted(str(s['id']) for s in live_clients.of(listed, 'alice'))
        inventory = self.fleet_inventory()

        run = self.run_playbook(inventory, [
            {'name': 'info', 'qarn.fileservices.file_services_info': {}},
            {'name': 'check', 'check_mode': True,
             'qarn.fileservices.session': {'login': 'alice', 'state': 'absent'}},
            {'name': 'check sftp only', 'check_mode': True,
             'qarn.fileservices.session': {'login': 'alice', 'protocol': 'sftp'}},
        ])
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('info', 'dev1')['sessions'], {'ftp': 3, 'ftps': 0, 'sftp': 1})
        check = run.named('check', 'dev1')
        self.assertTrue(check['changed'], run.describe())
        self.assertEqual(sorted(check['closed']), alice_ids)
        # alice has no SFTP session: nothing would be closed.
        self.assertFalse(run.named('check sftp only', 'dev1')['changed'])
        self.assertEqual(run.named('check sftp only', 'dev1')['closed'], [])
        # Check mode closed nothing.
        self.assertTrue(all(client.running() for client in alice + admin))
        still = live_clients.sessions(base, token)
        self.assertEqual(sorted(str(s['id']) for s in live_clients.of(still, 'alice')), alice_ids)

        run = self.run_playbook(inventory, [
            {'name': 'end', 'qarn.fileservices.session': {'login': 'alice', 'state': 'absent'}},
        ])
        self.assertEqual(run.status, 0, run.describe())
        end = run.named('end', 'dev1')
        self.assertTrue(end['changed'], run.describe())
        self.assertEqual(sorted(end['closed']), alice_ids)
        for client in alice:
            status = client.wait_exit()
            self.assertIsNotNone(status, 'a closed download still runs')
            self.assertNotEqual(status, 0, 'a closed download ended without an error')
        # admin's sessions, on the same FTP daemon and on SFTP, are left
        # running and still move bytes.
        self.assertTrue(all(client.running() for client in admin),
                        'the other login\'s sessions ended too')
        after = live_clients.sessions(base, token)
        self.assertEqual(live_clients.of(after, 'alice'), [])
        kept = live_clients.of(after, 'admin')
        self.assertEqual(sorted(s['protocol'] for s in kept), ['ftp', 'sftp'], after)
        for session in kept:
            live_clients.wait_until_moved(base, token, session)

        # Nothing of alice is left: a second run changes nothing.
        run = self.run_playbook(inventory, [
            {'name': 'end', 'qarn.fileservices.session': {'login': 'alice', 'state': 'absent'}},
            {'name': 'info', 'qarn.fileservices.file_services_info': {}},
        ])
        self.assertEqual(run.status, 0, run.describe())
        self.assertFalse(run.named('end', 'dev1')['changed'])
        self.assertEqual(run.named('info', 'dev1')['sessions'], {'ftp': 1, 'ftps': 0, 'sftp': 1})


def make_key(folder, name, kind='ed25519', bits=None):
    """A new key pair under `folder`: (private key file, public line,
    fingerprint as ssh-keygen -l prints it)."""
    path = os.path.join(folder, 'id_' + name)
    words = ['ssh-keygen', '-q', '-t', kind, '-N', '', '-C', name + '@control', '-f', path]
    if bits:
        words[4:4] = ['-b', str(bits)]
    subprocess.run(words, check=True, timeout=30)
    printed = subprocess.run(['ssh-keygen', '-l', '-E', 'sha256', '-f', path + '.pub'],
                             check=True, capture_output=True, text=True, timeout=30)
    with open(path + '.pub', encoding='ascii') as pub:
        return path, pub.read().strip(), printed.stdout.split()[1]


class KeyTest(FleetTest):
    """The key modules: an account's keys and password login (sftp_key), the
    authorities and revoked keys (sftp_authority): added, idempotent,
    exclusive, absent, check mode and diff; bad keys fail with the device's
    words and change nothing."""

    DEVICES = 1

    def setUp(self):
        super().setUp()
        self.keys = dict((name, make_key(self.folder, name)) for name in ('one', 'two', 'three'))

    def device(self, path):
        server = self.servers[0]
        request = urllib.request.Request('http://127.0.0.1:%d%s' % (server.port, path),
                                         headers={'Authorization': 'Bearer ' + server.token})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)['data']

    def prints(self, login):
        return [key['fingerprint'] for key in self.device('/api/accounts/%s/keys' % login)['keys']]

    def line(self, name):
        return self.keys[name][1]

    def print_(self, name):
        return self.keys[name][2]

    def test_keys_added_exclusive_and_absent_idempotent_with_check_mode_and_diff(self):
        inventory = self.fleet_inventory()
        adds = [{'name': 'one', 'qarn.fileservices.sftp_key': {'login': 'alice',
                                                              'key': self.line('one')}},
                {'name': 'two', 'qarn.fileservices.sftp_key': {'login': 'alice',
                                                              'key': self.line('two')}}]
        run = self.run_playbook(inventory, adds)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stats('dev1')['changed'], 2)
        self.assertEqual(run.named('one', 'dev1')['added'], [self.print_('one')])
        self.assertEqual(self.prints('alice'), [self.print_('one'), self.print_('two')])
        # Again, and with the comment changed: the same keys, nothing written.
        stored = snapshot(self.roots[0])
        again = adds + [{'name': 'renamed', 'qarn.fileservices.sftp_key': {
            'login': 'alice', 'key': self.line('one').rsplit(' ', 1)[0] + ' other-comment'}}]
        run = self.run_playbook(inventory, again)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stats('dev1')['changed'], 0)
        self.assertEqual(snapshot(self.roots[0]), stored)

        only = [{'name': 'only', 'qarn.fileservices.sftp_key': {
            'login': 'alice', 'key': self.line('three'), 'exclusive': True,
            'password_login': False}}]
        run = self.run_playbook(inventory, only, '--check', '--diff', callback='default')
        self.assertEqual(run.status, 0, run.describe())
        self.assertRegex(run.out, r'dev1\s+: ok=1\s+changed=1\s')
        self.assertEqual(snapshot(self.roots[0]), stored)
        for line in ('-    "password_login": true', '+    "password_login": false'):
            self.assertIn(line, run.out, run.describe())
        self.assertIn(self.print_('three'), run.out)

        run = self.run_playbook(inventory, only)
        self.assertEqual(run.status, 0, run.describe())
        result = run.named('only', 'dev1')
        self.assertTrue(result['changed'])
        self.assertEqual(result['added'], [self.print_('three')])
        self.assertEqual(sorted(result['removed']), sorted([self.print_('one'),
                                                            self.print_('two')]))
        self.assertEqual(self.prints('alice'), [self.print_('three')])
        account = self.device('/api/accounts/alice/keys')
        self.assertFalse(account['password_login'])
        self.assertEqual(result['account']['keys'], account['keys'])
        run = self.run_playbook(inventory, only)
        self.assertFalse(run.named('only', 'dev1')['changed'])

        # The last key goes: the device's warning comes with the task.
        run = self.run_playbook(inventory, [{'name': 'gone', 'qarn.fileservices.sftp_key': {
            'login': 'alice', 'key': self.line('three'), 'state': 'absent'}}])
        self.assertEqual(run.status, 0, run.describe())
        gone = run.named('gone', 'dev1')
        self.assertEqual(gone['removed'], [self.print_('three')])
        self.assertEqual(self.prints('alice'), [])
        self.assertTrue(any('cannot log in at all' in text for text in gone['warnings']), gone)
        run = self.run_playbook(inventory, [{'name': 'gone', 'qarn.fileservices.sftp_key': {
            'login': 'alice', 'key': self.line('three'), 'state': 'absent'}}])
        self.assertFalse(run.named('gone', 'dev1')['changed'])

    def test_bad_input_fails_with_the_devices_words_and_changes_nothing(self):
        private, public, _ = self.keys['one']
        with open(private, encoding='ascii') as handle:
            secret = handle.read()
        weak = make_key(self.folder, 'weak', 'rsa', 1024)[1]
        cases = [
            ('private key', {'login': 'alice', 'key': secret}, 'code 4155'),
            ('options', {'login': 'alice', 'key': 'command="/bin/sh" ' + public}, 'code 4154'),
            ('weak type', {'login': 'alice', 'key': weak}, 'code 4154'),
            ('unknown login', {'login': 'nobody', 'key': public}, 'code 4046'),
            ('anonymous', {'login': 'ftp', 'key': public}, 'code 4031'),
            ('exclusive without a key', {'login': 'alice', 'exclusive': True}, 'key'),
            ('absent, not a key', {'login': 'alice', 'key': 'hello', 'state': 'absent'},
             'TYPE BASE64'),
        ]
        tasks = [{'name': name, 'qarn.fileservices.sftp_key': args, 'ignore_errors': True}
                 for name, args, _ in cases]
        tasks.append({'name': 'authority private', 'ignore_errors': True,
                      'qarn.fileservices.sftp_authority': {'key': secret}})
        tasks.append({'name': 'revoked options', 'ignore_errors': True,
                      'qarn.fileservices.sftp_authority': {
                          'key': 'from="10.0.0.1" ' + public, 'list': 'revoked'}})
        # The first read of the accounts seeds the sample device's password
        # store: the snapshot is taken after it.
        self.device('/api/accounts')
        untouched = snapshot(self.roots[0])
        run = self.run_playbook(self.fleet_inventory(), tasks)
        for name, _, words in cases + [('authority private', None, 'code 4155'),
                                       ('revoked options', None, 'code 4154')]:
            with self.subTest(name):
                result = run.named(name, 'dev1')
                self.assertTrue(result.get('failed'), result)
                self.assertIn(words, result['msg'])
        self.assertIn('private', run.named('private key', 'dev1')['msg'])
        after = snapshot(self.roots[0])
        self.assertEqual(sorted(name for name in set(after) | set(untouched)
                                if after.get(name) != untouched.get(name)), [])
        # The private key's body is in no output of the run.
        body = secret.splitlines()[2]
        self.assertNotIn(body, run.out + run.err)

    def test_authorities_and_revoked_keys(self):
        inventory = self.fleet_inventory()
        tasks = [
            {'name': 'ca', 'qarn.fileservices.sftp_authority': {'key': self.line('one')}},
            {'name': 'revoked', 'qarn.fileservices.sftp_authority': {
                'key': self.line('two'), 'list': 'revoked'}},
        ]
        run = self.run_playbook(inventory, tasks)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.stats('dev1')['changed'], 2)
        self.assertEqual([k['fingerprint'] for k in self.device('/api/sftp/authorities')['authorities']],
                         [self.print_('one')])
        self.assertEqual([k['fingerprint'] for k in self.device('/api/sftp/revoked')['revoked']],
                         [self.print_('two')])
        stored = snapshot(self.roots[0])
        run = self.run_playbook(inventory, tasks)
        self.assertEqual(run.stats('dev1')['changed'], 0)
        self.assertEqual(snapshot(self.roots[0]), stored)
        swap = [{'name': 'swap', 'qarn.fileservices.sftp_authority': {
            'key': self.line('three'), 'exclusive': True}}]
        run = self.run_playbook(inventory, swap, '--check')
        self.assertTrue(run.named('swap', 'dev1')['changed'])
        self.assertEqual(snapshot(self.roots[0]), stored)
        run = self.run_playbook(inventory, swap + [
            {'name': 'lift', 'qarn.fileservices.sftp_authority': {
                'key': self.line('two'), 'list': 'revoked', 'state': 'absent'}}])
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('swap', 'dev1')['removed'], [self.print_('one')])
        self.assertEqual([k['fingerprint'] for k in run.named('swap', 'dev1')['keys']],
                         [self.print_('three')])
        self.assertEqual(self.device('/api/sftp/revoked')['revoked'], [])

    def test_a_key_revocation_list_by_its_file_idempotent_with_check_mode_diff_and_absent(self):
        inventory = self.fleet_inventory()
        krl = os.path.join(self.folder, 'revoked.krl')
        subprocess.run(['ssh-keygen', '-q', '-k', '-f', krl, self.keys['one'][0] + '.pub'],
                       check=True, timeout=30)
        with open(krl, 'rb') as handle:
            digest = hashlib.sha256(handle.read()).digest()
        sha256 = 'SHA256:' + base64.b64encode(digest).decode('ascii').rstrip('=')
        present = [{'name': 'krl', 'qarn.fileservices.sftp_authority': {
            'list': 'revoked', 'krl': krl}}]
        absent = [{'name': 'krl', 'qarn.fileservices.sftp_authority': {
            'list': 'revoked', 'krl': krl, 'state': 'absent'}}]
        self.device('/api/accounts')
        untouched = snapshot(self.roots[0])
        run = self.run_playbook(inventory, present, '--check', '--diff', callback='default')
        self.assertEqual(run.status, 0, run.describe())
        self.assertRegex(run.out, r'dev1\s+: ok=1\s+changed=1\s')
        self.assertIn('-no key revocation list', run.out, run.describe())
        self.assertIn('+key revocation list ' + sha256, run.out, run.describe())
        self.assertEqual(snapshot(self.roots[0]), untouched)

        run = self.run_playbook(inventory, present)
        self.assertEqual(run.status, 0, run.describe())
        result = run.named('krl', 'dev1')
        self.assertTrue(result['changed'])
        self.assertEqual(result['krl']['sha256'], sha256)
        self.assertEqual(len(result['krl']['entries']), 1)
        self.assertEqual(self.device('/api/sftp/revoked')['krl']['sha256'], sha256)
        stored = snapshot(self.roots[0])
        run = self.run_playbook(inventory, present)
        self.assertFalse(run.named('krl', 'dev1')['changed'])
        self.assertEqual(snapshot(self.roots[0]), stored)

        # A file that is no list, or a list of authorities: the task fails,
        # nothing changes.
        refused = [
            ('not a list', {'list': 'revoked', 'krl': self.keys['two'][0] + '.pub'}, 'code 4157'),
            ('authorities', {'krl': krl}, 'list: revoked'),
            ('both', {'list': 'revoked', 'krl': krl, 'key': self.line('two')},
             'mutually exclusive'),
            ('missing file', {'list': 'revoked', 'krl': krl + '.gone'}, 'Cannot read'),
        ]
        run = self.run_playbook(inventory, [
            {'name': name, 'qarn.fileservices.sftp_authority': args, 'ignore_errors': True}
            for name, args, _ in refused])
        for name, _, words in refused:
            with self.subTest(name):
                failed = run.named(name, 'dev1')
                self.assertTrue(failed.get('failed'), failed)
                self.assertIn(words, failed['msg'])
        self.assertEqual(snapshot(self.roots[0]), stored)

        run = self.run_playbook(inventory, absent, '--check')
        self.assertTrue(run.named('krl', 'dev1')['changed'])
        self.assertEqual(snapshot(self.roots[0]), stored)
        run = self.run_playbook(inventory, absent)
        self.assertEqual(run.status, 0, run.describe())
        self.assertEqual(run.named('krl', 'dev1')['removed'], [sha256])
        self.assertIsNone(self.device('/api/sftp/revoked')['krl'])
        run = self.run_playbook(inventory, absent)
        self.assertFalse(run.named('krl', 'dev1')['changed'])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--host', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--collections', required=True,
                        help='the folder that holds ansible_collections/qarn/fileservices')
    global OPTIONS
    OPTIONS, rest = parser.parse_known_args()
    OPTIONS.collections = os.path.abspath(OPTIONS.collections)
    fleet.OPTIONS = OPTIONS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


OPTIONS = None

if __name__ == '__main__':
    main()
