#!/usr/bin/python3
"""The admin page in a real headless Chromium against `qarn-webapi serve`.

One server on a fresh device root and one browser session serve every case;
the cases run in name order, each leaving the device as the next expects.
What the page did is checked where a user or the device sees it: the page's
own text, the API's "get" and the store files under the device root.

    page_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                 --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import PageTest, main


class AdminPageTest(PageTest):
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
            ('ftp-ext-ip', '2001:db8::1', 'ftp-ext-ip-error'),
            ('ftp-ext-ip', '-bad.example', 'ftp-ext-ip-error'),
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


if __name__ == '__main__':
    main(__doc__)
