#!/usr/bin/python3
"""The admin page never loses an edit, in a real headless Chromium against
`qarn-webapi serve`: reads that fail or still run, saves from a stale tab,
unsaved edits on a tab switch, Reload and leaving, the services' state and
the confirmations before clients are cut off, the token's guards, the
chroot pages, and axe-core on every panel and dialog in both themes.

One server on a fresh device root and one browser session serve every case;
the cases run in name order, each leaving the device as the next expects.

    edit_safety_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                        --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import fcntl
import os

from selenium.webdriver.common.keys import Keys

from browser_support import PageTest, main


class EditSafetyTest(PageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # FTP on 2121 and SFTP running on 2222, as a device in use.
        cls.server.api('QARN.Core.VizoVuvo.FTP', 3, 'set', {'enable_ftp': True, 'enable_ftps': False,
                                                           'portnum': 2121, 'timeout': 600})
        cls.server.api('QARN.Core.VizoVuvo.FTP.SFTP', 1, 'set', {'enable': True, 'portnum': 2222})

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
        # Only this tab's own change goes over theirs.
        stored = self.server.store('ftp.conf')
        self.assertEqual((stored['timeout'], stored['max_conn_per_ip']), ('700', '7'))
        # The next cases expect the timeout of the set-up.
        self.server.api('QARN.Core.VizoVuvo.FTP', 3, 'set',
                        {'enable_ftp': True, 'enable_ftps': False, 'timeout': 600})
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


if __name__ == '__main__':
    main(__doc__)
