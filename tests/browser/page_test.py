#!/usr/bin/python3
"""The admin page in a real headless Chromium against `qarn-webapi serve`.

One server on a fresh device root and one browser session serve every case;
the cases run in name order, each leaving the device as the next expects.
What the page did is checked where a user or the device sees it: the page's
own text, the API's "get" and the store files under the device root.

    page_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                 --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import argparse
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

CHROMIUM = '/usr/bin/chromium'
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'node_modules', 'axe-core', 'axe.min.js')
CHROMEDRIVER = '/usr/bin/chromedriver'
START_LINE = re.compile(r'http://[^ ]+#token=[0-9a-f]{64}')
START_TIMEOUT = 20
WAIT = 10

OPTIONS = None  # the parsed command line


class Server:
    """`qarn-webapi serve` on 127.0.0.1:0 in a fresh device root."""

    def __init__(self, host, module, web_dir):
        self.dir = tempfile.mkdtemp(prefix='qarn-page-')
        self.root = os.path.join(self.dir, 'device')
        self.log_path = os.path.join(self.dir, 'serve.log')
        self.log = open(self.log_path, 'wb')
        env = dict(os.environ, QARN_ROOT=self.root)
        self.process = subprocess.Popen(
            [host, 'serve', '--listen', '127.0.0.1:0', '--module', module,
             '--token-file', os.path.join(self.dir, 'token'), '--web-dir', web_dir],
            stdout=subprocess.PIPE, stderr=self.log, env=env)
        self.url = self._wait_for_start_line()
        self.base, self.token = self.url.split('#token=')
        self.base = self.base.rstrip('/')

    def _wait_for_start_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        seen = b''
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
                found = START_LINE.search(seen.decode(errors='replace'))
                if found:
                    return found.group(0)
            elif self.process.poll() is not None:
                break
        raise RuntimeError(f'no start line from serve within {START_TIMEOUT} s; '
                           f'stdout: {seen!r}; log: {self.server_log()}')

    def server_log(self):
        self.log.flush()
        with open(self.log_path, encoding='utf-8', errors='replace') as log:
            return log.read()

    def api(self, api, version, method, params=None):
        request = urllib.request.Request(
            f'{self.base}/api/{api}/{version}/{method}', method='POST',
            data=json.dumps(params or {}).encode(),
            headers={'Authorization': f'Bearer {self.token}', 'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            envelope = json.load(answer)
        if not envelope.get('success'):
            raise AssertionError(f'{api} {method} failed: {envelope}')
        return envelope['data']

    def store(self, name):
        """The key="value" lines of a store file under the device root."""
        values = {}
        with open(os.path.join(self.root, 'etc', name), encoding='utf-8') as store:
            for line in store:
                key, _, value = line.rstrip('\n').partition('=')
                values[key] = value.strip('"')
        return values

    def store_lines(self, name):
        with open(os.path.join(self.root, 'etc', name), encoding='utf-8') as store:
            return [line.rstrip('\n') for line in store if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)
        self.process.stdout.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_browser(profile_dir):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            raise RuntimeError(f'{path} is missing: run scripts/install-deps')
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                     '--window-size=1100,1300', f'--user-data-dir={profile_dir}', '--no-first-run',
                     '--disable-extensions', '--disable-background-networking', '--disable-sync',
                     '--disable-component-update', '--disable-default-apps'):
        options.add_argument(argument)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


class AdminPageTest(unittest.TestCase):
    server = None
    driver = None

    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix='qarn-chromium-')
        os.makedirs(OPTIONS.screenshots, exist_ok=True)
        try:
            cls.server = Server(OPTIONS.host, OPTIONS.module, OPTIONS.web_dir)
            cls.driver = start_browser(cls.profile)
            cls.driver.set_page_load_timeout(WAIT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.driver:
                cls.driver.quit()
        finally:
            if cls.server:
                cls.server.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)

    def tearDown(self):
        # The page must run under the host's policy: no inline code or
        # style, no script errors.
        problems = [entry['message'] for entry in self.driver.get_log('browser')
                    if 'Content Security Policy' in entry['message'] or 'Uncaught' in entry['message']]
        self.assertEqual(problems, [])

    # -- helpers ---------------------------------------------------------

    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT).until(lambda driver: condition(), message)

    def wait_idle(self, panel):
        self.wait(lambda: self.find(f'panel-{panel}').get_attribute('aria-busy') == 'false',
                  f'{panel} panel still busy')

    def open_page(self, with_token=True):
        self.driver.get(self.server.url if with_token else self.server.base + '/')

    def open_panel(self, panel):
        self.find(f'tab-{panel}').click()
        self.wait(lambda: self.find(f'panel-{panel}').is_displayed(), f'{panel} panel not shown')
        self.wait_idle(panel)

    def toggle(self, input_id, on):
        if self.find(input_id).is_selected() != on:
            self.driver.find_element(By.CSS_SELECTOR, f'label:has(#{input_id})').click()
        self.assertEqual(self.find(input_id).is_selected(), on)

    def type_into(self, input_id, text):
        field = self.find(input_id)
        field.clear()
        field.send_keys(str(text))

    def save(self, panel):
        self.find(f'{panel}-save').click()
        self.answer_dialog_if_asked()
        self.wait_idle(panel)

    def reload_panel(self, panel):
        """Reload, dropping unsaved edits when the page asks."""
        self.find(f'{panel}-reload').click()
        self.answer_dialog_if_asked()
        self.wait_idle(panel)

    def answer_dialog_if_asked(self, within=0.6):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.find('confirm-dialog').is_displayed():
                self.answer_dialog()
                return True
            time.sleep(0.05)
        return False

    def answer_dialog(self, yes=True):
        """Waits for the page's confirmation dialog and answers it."""
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        self.find('confirm-yes' if yes else 'confirm-no').click()
        self.wait(lambda: not self.find('confirm-dialog').is_displayed(), 'confirmation still open')

    def text(self, element_id):
        return self.find(element_id).text.strip()

    def api_calls(self):
        """The /api requests this document has made so far (method names)."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.includes('/api/')).map(e => e.name.split('/').pop());")

    def screenshot(self, name):
        """The whole page as it stands, in a window as tall as the page."""
        width, height = self.driver.get_window_size().values()
        full = self.driver.execute_script('return document.documentElement.scrollHeight;')
        self.driver.set_window_size(width, max(height, full + 140))
        try:
            self.driver.save_screenshot(os.path.join(OPTIONS.screenshots, f'{name}.png'))
        finally:
            self.driver.set_window_size(width, height)

    # -- token -----------------------------------------------------------

    def test_00_without_a_token_the_page_asks_for_one_and_calls_nothing(self):
        self.open_page(with_token=False)
        self.wait(lambda: self.find('token-view').is_displayed(), 'token prompt not shown')
        self.assertFalse(self.find('app-view').is_displayed())
        self.assertEqual(self.api_calls(), [])
        self.assertNotIn('QARN.Core', self.server.server_log())
        self.screenshot('token')

        # A wrong token is refused by the host and asked for again.
        self.type_into('token-input', '0' * 64)
        self.find('token-input').send_keys(Keys.ENTER)
        self.wait(lambda: 'refused' in self.text('token-error'), 'wrong token not reported')
        self.assertFalse(self.find('app-view').is_displayed())

        # Pasting the whole printed URL works too.
        self.type_into('token-input', self.server.url)
        self.find('token-input').send_keys(Keys.ENTER)
        self.wait(lambda: self.find('app-view').is_displayed(), 'panels not shown after the token')
        self.wait_idle('ftp')
        self.assertEqual(self.find('ftp-portnum').get_attribute('value'), '21')

    def test_01_the_token_in_the_fragment_is_kept_and_leaves_the_address_bar(self):
        self.open_page()
        self.wait_idle('ftp')
        self.assertNotIn('token', self.driver.current_url)
        self.driver.refresh()
        self.wait(lambda: self.find('app-view').is_displayed(), 'token not kept over a reload')
        self.wait_idle('ftp')
        self.assertEqual(self.find('ftp-portnum').get_attribute('value'), '21')

    def test_02_every_control_has_a_label_and_the_tabs_follow_the_arrow_keys(self):
        unlabelled = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('input, select'))"
            ".filter(e => e.labels.length === 0 && !e.getAttribute('aria-label')).map(e => e.id);")
        self.assertEqual(unlabelled, [])
        self.find('tab-ftp').click()
        self.wait_idle('ftp')
        self.find('tab-ftp').send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda: self.find('panel-security').is_displayed(), 'arrow key did not move on')
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'tab-security')
        self.wait_idle('security')
        self.driver.switch_to.active_element.send_keys(Keys.END)
        self.wait(lambda: self.find('panel-chroot').is_displayed(), 'End did not reach the last tab')
        self.wait_idle('chroot')
        self.open_panel('ftp')

    # -- FTP -------------------------------------------------------------

    def test_10_ftp_port_and_timeout_are_stored_and_shown_after_a_reload(self):
        self.open_page()
        self.open_panel('ftp')
        self.type_into('ftp-portnum', 2121)
        self.type_into('ftp-timeout', 600)
        # A second click while the first save runs sends nothing more.
        self.driver.execute_script('performance.clearResourceTimings();'
                                   "const save = document.getElementById('ftp-save'); save.click(); save.click();")
        # FTP runs: moving its port is confirmed first.
        self.answer_dialog()
        self.wait_idle('ftp')
        self.assertEqual(self.api_calls(), ['set', 'get', 'status'])
        self.assertIn('saved', self.text('ftp-notice'))
        self.assertEqual(self.text('ftp-alert'), '')
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['portnum'], stored['timeout']), ('2121', '600'))

        self.driver.refresh()
        self.wait_idle('ftp')
        self.assertEqual(self.find('ftp-portnum').get_attribute('value'), '2121')
        self.assertEqual(self.find('ftp-timeout').get_attribute('value'), '600')
        self.assertEqual(Select(self.find('ftp-utf8-mode')).first_selected_option.text,
                         'Automatic (when the client asks for it)')
        self.screenshot('ftp')

    def test_11_ftp_ports_held_by_another_service_are_shown_beside_the_field(self):
        cases = [  # what to set, the field's message slot, words of the message
            ({'ftp-portnum': 445}, 'ftp-portnum-error', 'FTP port is already used'),
            ({'custom': (400, 500)}, 'ftp-passive-error', 'port that another service uses'),
        ]
        for change, slot, words in cases:
            with self.subTest(slot=slot):
                self.reload_panel('ftp')
                if 'custom' in change:
                    self.find('ftp-passive-custom').click()
                    self.type_into('ftp-passive-first', change['custom'][0])
                    self.type_into('ftp-passive-last', change['custom'][1])
                else:
                    self.type_into('ftp-portnum', change['ftp-portnum'])
                self.save('ftp')
                self.assertIn(words, self.text(slot))
                self.assertIn(words, self.text('ftp-alert'))
                self.assertEqual(self.text('ftp-notice'), '')
                if slot == 'ftp-portnum-error':
                    self.screenshot('ftp-port-in-use')
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['portnum'], stored['custom_port_min']), ('2121', '0'))

    def test_12_ftp_obvious_mistakes_are_caught_before_sending(self):
        cases = [  # input, text typed, message slot
            ('ftp-portnum', '70000', 'ftp-portnum-error'),
            ('ftp-portnum', '', 'ftp-portnum-error'),
            ('ftp-timeout', '-5', 'ftp-timeout-error'),
            ('ftp-ext-ip', '10.0.0.256', 'ftp-ext-ip-error'),
            ('ftp-passive-last', '50000', 'ftp-passive-error'),
        ]
        for field, typed, slot in cases:
            with self.subTest(field=field, typed=typed):
                self.reload_panel('ftp')
                if field == 'ftp-ext-ip':
                    self.toggle('ftp-use-ext-ip', True)
                if field == 'ftp-passive-last':
                    self.find('ftp-passive-custom').click()
                    self.type_into('ftp-passive-first', '60000')
                self.driver.execute_script('performance.clearResourceTimings();')
                self.type_into(field, typed)
                self.find('ftp-save').click()
                self.wait(lambda: self.text(slot) != '', f'no message beside {field}')
                self.assertEqual(self.find(field if field != 'ftp-passive-last' else 'ftp-passive-first')
                                 .get_attribute('aria-invalid'), 'true')
                # A later reload is the only request: nothing was sent for the save.
                self.reload_panel('ftp')
                self.assertEqual(self.api_calls(), ['get', 'status'])
        self.assertEqual(self.server.store('ftp.conf')['portnum'], '2121')

    # -- Security --------------------------------------------------------

    def test_20_security_anonymous_chroot_takes_a_share_from_the_list(self):
        self.open_panel('security')
        shares = [option.text for option in Select(self.find('security-share')).options]
        self.assertEqual(shares, ['Choose a share', 'public', 'photo', 'private'])
        self.toggle('security-anonymous', True)
        self.toggle('security-anonymous-chroot', True)
        Select(self.find('security-share')).select_by_value('public')
        self.save('security')
        self.assertIn('saved', self.text('security-notice'))
        answer = self.server.api('QARN.Core.VizoVuvo.FTP.Security', 1, 'get')
        self.assertEqual((answer['anonymous'], answer['anonymous_chroot'], answer['anonymous_chroot_share']),
                         (True, True, 'public'))
        self.assertEqual(Select(self.find('security-share')).first_selected_option.text, 'public')
        self.screenshot('security')

    def test_21_security_share_that_ftp_cannot_reach_is_shown_beside_the_choice(self):
        self.open_panel('security')
        Select(self.find('security-share')).select_by_value('private')
        self.save('security')
        self.assertIn('FTP cannot reach this share', self.text('security-share-error'))
        self.assertEqual(self.find('security-share').get_attribute('aria-invalid'), 'true')
        self.assertEqual(self.server.store('ftp.conf')['anonymous_chroot_share'], 'public')

        # Chroot on without a share is caught in the page.
        Select(self.find('security-share')).select_by_value('')
        self.find('security-save').click()
        self.wait(lambda: 'Choose the share' in self.text('security-share-error'), 'empty share not caught')

    # -- SFTP ------------------------------------------------------------

    def test_30_sftp_is_switched_on_with_a_port_from_the_keyboard(self):
        self.open_panel('sftp')
        self.assertIn('not running', self.text('sftp-state'))
        self.find('sftp-enable').send_keys(Keys.SPACE)
        self.assertTrue(self.find('sftp-enable').is_selected())
        self.type_into('sftp-portnum', 2222)
        self.find('sftp-portnum').send_keys(Keys.ENTER)
        self.wait(lambda: 'saved' in self.text('sftp-notice'), 'no confirmation')
        self.assertEqual(self.server.api('QARN.Core.VizoVuvo.FTP.SFTP', 1, 'get'),
                         {'enable': True, 'portnum': 2222})
        self.assertEqual(self.server.store('sftp.conf')['portnum'], '2222')
        self.assertIn('is running', self.text('sftp-state'))
        self.screenshot('sftp')

    def test_31_sftp_port_mistakes_and_ports_in_use_are_shown_beside_the_port(self):
        cases = [  # typed, words beside the port
            ('0', 'from 1 to 65535'),
            ('65536', 'from 1 to 65535'),
            ('445', 'SFTP port is already used'),
        ]
        for typed, words in cases:
            with self.subTest(typed=typed):
                self.type_into('sftp-portnum', typed)
                self.save('sftp')
                self.wait(lambda: words in self.text('sftp-portnum-error'), f'no message for {typed}')
        self.assertEqual(self.server.store('sftp.conf')['portnum'], '2222')

    # -- Chroot rules ----------------------------------------------------

    def rows(self):
        """The table as shown: name, path and the mark beside the path."""
        shown = []
        for row in self.driver.find_elements(By.CSS_SELECTOR, '#chroot-rows tr'):
            marks = row.find_elements(By.CSS_SELECTOR, '.badge')
            shown.append((row.find_element(By.CSS_SELECTOR, '.name').text,
                          row.find_element(By.CSS_SELECTOR, '.path-text').text,
                          marks[0].text if marks else ''))
        return shown

    def add_rule(self, kind, name, path):
        Select(self.find('chroot-type')).select_by_value(kind)
        self.type_into('chroot-name', name)
        self.type_into('chroot-path', path)
        self.find('chroot-path').send_keys(Keys.ENTER)

    def load_rules(self):
        return [(rule['type'], rule['name'], rule['path'], rule['path_exist'])
                for rule in self.server.api('QARN.Core.VizoVuvo.FTP.ChrootUser', 2, 'load')['rules']]

    def test_40_chroot_rules_are_added_marked_saved_and_listed_after_a_reload(self):
        self.open_panel('chroot')
        self.assertTrue(self.find('chroot-empty').is_displayed())
        self.add_rule('user', 'alice', '/public/docs')
        self.add_rule('group', 'users', '/photo/missing')
        self.assertTrue(self.find('chroot-dirty').is_displayed())
        self.find('chroot-save').click()
        self.wait_idle('chroot')
        self.assertIn('saved (2)', self.text('chroot-notice'))
        self.assertEqual(self.load_rules(), [('user', 'alice', '/public/docs', True),
                                             ('group', 'users', '/photo/missing', False)])
        self.assertEqual(self.server.store_lines('ftp_chroot.conf'),
                         ['user:1025:/public/docs', 'group:100:/photo/missing'])

        self.driver.refresh()
        self.wait_idle('chroot')
        self.assertEqual(self.rows(), [('alice', '/public/docs', ''), ('users', '/photo/missing', 'Path not found')])
        marked = self.driver.find_elements(By.CSS_SELECTOR, '#chroot-rows tr.missing-path .name')
        self.assertEqual([cell.text for cell in marked], ['users'])
        self.screenshot('chroot')

    def test_41_chroot_rules_are_edited_and_removed(self):
        self.open_panel('chroot')
        self.find('chroot-rows').find_element(By.CSS_SELECTOR, 'button[aria-label="Edit the rule for group users"]').click()
        self.type_into('chroot-path', '/photo')
        self.find('chroot-apply').click()
        self.find('chroot-rows').find_element(By.CSS_SELECTOR, 'button[aria-label="Remove the rule for user alice"]').click()
        self.find('chroot-save').click()
        self.wait_idle('chroot')
        self.assertEqual(self.rows(), [('users', '/photo', '')])
        self.assertEqual(self.load_rules(), [('group', 'users', '/photo', True)])
        self.assertEqual(self.server.store_lines('ftp_chroot.conf'), ['group:100:/photo'])

    def test_42_chroot_rules_the_device_leaves_out_are_named(self):
        self.open_panel('chroot')
        cases = [  # editor input, rejected text, message slot
            ('chroot-name', '', 'chroot-name-error'),
            ('chroot-path', '', 'chroot-path-error'),
            ('chroot-path', 'public', 'chroot-path-error'),
            ('chroot-path', '/public/../etc', 'chroot-path-error'),
        ]
        for field, typed, slot in cases:
            with self.subTest(field=field, typed=typed):
                self.type_into('chroot-name', 'bob')
                self.type_into('chroot-path', '/public')
                self.type_into(field, typed)
                self.find('chroot-apply').click()
                self.wait(lambda: self.text(slot) != '', f'{typed!r} not caught')
                self.assertEqual(self.rows(), [('users', '/photo', '')])
        # A name the device does not know is dropped by it; the page says so,
        # showing the name as text, never as markup.
        self.add_rule('user', '<b>nobody</b>', '/public')
        self.find('chroot-save').click()
        self.wait_idle('chroot')
        self.assertIn('left out one rule: user <b>nobody</b> (/public)', self.text('chroot-notice'))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#panel-chroot b'), [])
        self.assertEqual(self.rows(), [('users', '/photo', '')])

    # -- revisions, guards and the services' state ----------------------

    def axe_violations(self):
        """axe-core's violations on the page as it stands (pinned, local copy)."""
        with open(AXE, encoding='utf-8') as source:
            self.driver.execute_script(source.read())
        result = self.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'axe.run(document).then(r => done(r.violations.map(v => v.id + ": " + '
            'v.nodes.map(n => n.target.join(" ")).join(", "))), e => done(["axe failed: " + e]));')
        return result

    def test_50_every_panel_and_the_dialog_pass_axe(self):
        self.open_page()
        for panel in ('ftp', 'security', 'sftp', 'chroot'):
            with self.subTest(panel=panel):
                self.open_panel(panel)
                self.assertEqual(self.axe_violations(), [])
        self.open_panel('ftp')
        self.type_into('ftp-portnum', 2100)
        self.find('ftp-save').click()
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation for the port move')
        self.assertIn('Move FTP to port 2100', self.text('confirm-title'))
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('ftp-port-move')
        self.answer_dialog(yes=False)
        self.assertEqual(self.server.store('ftp.conf')['portnum'], '2121')
        self.reload_panel('ftp')

    def test_51_a_failed_read_offers_only_retry_and_saves_nothing(self):
        shares = os.path.join(self.server.root, 'etc', 'shares.conf')
        with open(shares, encoding='utf-8') as store:
            kept = store.read()
        before = self.server.store('ftp.conf')
        try:
            with open(shares, 'w', encoding='utf-8') as store:
                store.write('not a share line\n')
            self.driver.refresh()
            self.open_panel('security')
            self.wait(lambda: 'Could not read' in self.text('security-alert'), 'read failure not shown')
            alert = self.text('security-alert')
            self.assertIn('(code 1902)', alert)
            self.assertNotIn('carry out', alert)
            self.assertFalse(self.find('security-save').is_enabled())
            self.assertEqual(self.text('security-reload'), 'Retry')
            self.assertEqual(self.find('panel-security').get_attribute('data-read'), 'failed')
            self.screenshot('security-read-failed')
        finally:
            with open(shares, 'w', encoding='utf-8') as store:
                store.write(kept)
        self.assertEqual(self.server.store('ftp.conf'), before)
        self.find('security-reload').click()
        self.wait_idle('security')
        self.assertTrue(self.find('security-save').is_enabled())
        self.assertEqual(self.text('security-reload'), 'Reload')

    def test_52_a_save_from_a_stale_tab_is_refused_until_the_person_chooses(self):
        self.driver.refresh()
        self.open_panel('ftp')
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        self.open_page()
        self.open_panel('ftp')
        second = self.driver.current_window_handle
        self.driver.switch_to.window(first)
        self.type_into('ftp-timeout', 700)
        self.save('ftp')
        self.assertIn('saved', self.text('ftp-notice'))

        self.driver.switch_to.window(second)
        self.type_into('ftp-max-conn', 7)
        self.save('ftp')
        self.wait(lambda: self.find('ftp-conflict').is_displayed(), 'no conflict shown')
        self.assertIn('changed elsewhere', self.text('ftp-conflict-text'))
        self.assertIn('idle timeout', self.text('ftp-conflict-text'))
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['timeout'], stored['max_conn_per_ip']), ('700', '10'))
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('ftp-conflict')

        self.find('ftp-conflict-overwrite').click()
        self.wait_idle('ftp')
        self.assertIn('saved', self.text('ftp-notice'))
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['timeout'], stored['max_conn_per_ip']), ('600', '7'))
        self.driver.close()
        self.driver.switch_to.window(first)

    def test_53_unsaved_edits_survive_a_tab_switch_and_reload_asks(self):
        self.reload_panel('ftp')
        self.type_into('ftp-timeout', 900)
        self.open_panel('sftp')
        self.open_panel('ftp')
        self.assertEqual(self.find('ftp-timeout').get_attribute('value'), '900')
        self.find('ftp-reload').click()
        self.assertIn('Discard', self.answer_dialog_if_shown(False))
        self.assertEqual(self.find('ftp-timeout').get_attribute('value'), '900')
        # Leaving the page asks too (the browser's own question, which
        # the driver answers itself, so the page's handler is asked here).
        leave = ("const e = new Event('beforeunload', {cancelable: true});"
                 'window.dispatchEvent(e); return e.defaultPrevented;')
        self.assertTrue(self.driver.execute_script(leave))
        self.reload_panel('ftp')
        self.assertEqual(self.find('ftp-timeout').get_attribute('value'), '600')
        self.assertFalse(self.driver.execute_script(leave))

    def answer_dialog_if_shown(self, yes):
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        title = self.text('confirm-title')
        self.answer_dialog(yes=yes)
        return title

    def test_54_services_show_their_state_and_switching_one_off_is_confirmed(self):
        self.open_panel('ftp')
        self.assertIn('FTP is running', self.text('ftp-state'))
        self.assertIn('FTPS is not running', self.text('ftp-state'))
        self.open_panel('sftp')
        self.assertIn('is running', self.text('sftp-state'))
        self.toggle('sftp-enable', False)
        self.find('sftp-save').click()
        self.assertEqual(self.answer_dialog_if_shown(True), 'Switch off SFTP?')
        self.wait_idle('sftp')
        self.wait(lambda: 'not running' in self.text('sftp-state'), 'state not refreshed')
        self.assertEqual(self.server.store('services.conf')['sftp.running'], '0')
        self.screenshot('sftp-stopped')

    def test_55_token_lives_in_session_storage_and_goes_on_a_401(self):
        stored = self.driver.execute_script(
            'return [localStorage.length, sessionStorage.getItem("qarn-webapi-token")];')
        self.assertEqual(stored, [0, self.server.token])
        self.driver.execute_script('sessionStorage.setItem("qarn-webapi-token", "0".repeat(64));')
        self.find('sftp-reload').click()
        self.wait(lambda: self.find('token-view').is_displayed(), 'no prompt after a 401')
        self.assertIsNone(self.driver.execute_script('return sessionStorage.getItem("qarn-webapi-token");'))
        self.type_into('token-input', 'abc')
        self.find('token-input').send_keys(Keys.ENTER)
        self.wait(lambda: '64 hexadecimal' in self.text('token-error'), 'format not checked')
        self.open_page()
        self.wait_idle('sftp')

    def test_56_a_passive_range_of_one_port_is_saved(self):
        self.open_panel('ftp')
        self.find('ftp-passive-custom').click()
        self.type_into('ftp-passive-first', 55000)
        self.type_into('ftp-passive-last', 55000)
        self.save('ftp')
        self.assertIn('saved', self.text('ftp-notice'))
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['custom_port_min'], stored['custom_port_max']), ('55000', '55000'))

    def test_57_chroot_rules_page_and_filter_by_name(self):
        lines = [f'user:{1025}:/public/r{i}' for i in range(250)]
        with open(os.path.join(self.server.root, 'etc', 'ftp_chroot.conf'), 'w', encoding='utf-8') as store:
            store.write('\n'.join(lines) + '\ngroup:100:/photo\n')
        self.open_panel('chroot')
        self.reload_panel('chroot')
        self.assertEqual(len(self.rows()), 100)
        self.assertEqual(self.text('chroot-range'), 'Rules 1–100 of 251')
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", self.find('chroot-next'))
        self.find('chroot-next').click()
        self.assertEqual(self.text('chroot-range'), 'Rules 101–200 of 251')
        self.type_into('chroot-filter', 'users')
        self.assertEqual(self.rows(), [('users', '/photo', '')])
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('chroot-filtered')

    def test_58_while_a_read_waits_save_is_disabled_and_nothing_more_is_sent(self):
        self.open_panel('ftp')
        lock_path = os.path.join(self.server.root, 'run', 'webapi.lock')
        with open(lock_path, 'a+') as lock:
            # Holding the device lock keeps the panel's read waiting.
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                self.driver.execute_script('performance.clearResourceTimings();')
                self.driver.refresh()
                self.wait(lambda: self.find('app-view').is_displayed(), 'page not shown')
                self.wait(lambda: 'Reading' in self.text('ftp-loading'), 'no loading text')
                self.assertFalse(self.find('ftp-save').is_enabled())
                self.assertEqual(self.find('panel-ftp').get_attribute('data-read'), 'loading')
                self.screenshot('ftp-loading')
                # A second Reload or a tab switch back while the read runs sends nothing.
                self.driver.execute_script("document.getElementById('ftp-reload').click();")
                self.find('tab-sftp').click()
                self.find('tab-ftp').click()
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)
        self.wait_idle('ftp')
        self.wait_idle('sftp')
        self.assertTrue(self.find('ftp-save').is_enabled())
        self.assertEqual(self.text('ftp-loading'), '')
        calls = self.api_calls()
        self.assertEqual(calls.count('get'), 2, calls)  # FTP's read, and SFTP's when its tab opened

    def test_59_the_external_address_is_sent_only_when_changed(self):
        sent = ("window.sentBodies = []; const original = window.fetch;"
                "window.fetch = (url, options) => { if (String(url).endsWith('/set')) "
                "window.sentBodies.push(JSON.parse(options.body)); return original(url, options); };")
        self.open_panel('ftp')
        self.driver.execute_script(sent)
        self.type_into('ftp-timeout', 650)
        self.save('ftp')
        self.toggle('ftp-use-ext-ip', True)
        self.type_into('ftp-ext-ip', '203.0.113.7')
        self.save('ftp')
        bodies = self.driver.execute_script('return window.sentBodies;')
        self.assertEqual(len(bodies), 2)
        self.assertNotIn('ext_ip', bodies[0])
        self.assertEqual(bodies[1]['ext_ip'], '203.0.113.7')
        # Every message the server causes names its code.
        self.type_into('ftp-portnum', 445)
        self.save('ftp')
        self.assertRegex(self.text('ftp-alert'), r'\(code 1903\)')
        self.reload_panel('ftp')

    def test_60_the_dark_theme_passes_axe(self):
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                    {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        try:
            for panel in ('ftp', 'security', 'sftp', 'chroot'):
                with self.subTest(panel=panel):
                    self.open_panel(panel)
                    self.assertEqual(self.axe_violations(), [])
            self.open_panel('ftp')
            self.screenshot('ftp-dark')
        finally:
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--host', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--screenshots', required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
