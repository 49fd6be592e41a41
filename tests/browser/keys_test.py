#!/usr/bin/python3
"""The key logins of the admin page's SFTP panel in a real headless Chromium
against `qarn-webapi serve`: a key added by paste or from a .pub file is
listed as the device stores it, removed only after a question that names
its fingerprint; a refusal is said at the field in the server's words and
stores nothing; the password-login switch warns before an account is left
with no way in and is an unsaved edit until saved; a list changed
elsewhere is a conflict, not an overwrite; authorities and revoked keys
are added and removed the same way.

    keys_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                 --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import base64
import json
import os
import subprocess
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from browser_support import PageTest, main


class KeysSectionTest(PageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keys = {}
        for name in ('one', 'two', 'three', 'ca', 'revoked'):
            path = os.path.join(cls.server.dir, f'id_{name}')
            subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-C', f'{name}@laptop',
                            '-f', path], check=True, timeout=30)
            printed = subprocess.run(['ssh-keygen', '-l', '-E', 'sha256', '-f', path + '.pub'],
                                     check=True, capture_output=True, text=True, timeout=30)
            cls.keys[name] = (path, printed.stdout.split()[1])

    def api(self, method, path, body=None, if_match=None):
        headers = {'Authorization': f'Bearer {self.server.token}'}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers['Content-Type'] = 'application/json'
        if if_match:
            headers['If-Match'] = if_match
        request = urllib.request.Request(self.server.base + path, method=method, data=data,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as refused:
            return json.load(refused)

    def stored_prints(self, login):
        return [key['fingerprint'] for key in
                self.api('GET', f'/api/accounts/{login}/keys')['data']['keys']]

    def line(self, name):
        with open(self.keys[name][0] + '.pub', encoding='ascii') as pub:
            return pub.read().strip()

    def paste(self, field_id, text):
        self.driver.execute_script(
            'const f = document.getElementById(arguments[0]); f.value = arguments[1];'
            'f.dispatchEvent(new Event("input", {bubbles: true}));', field_id, text)

    def open_keys(self, login):
        self.open_page()
        self.open_panel('sftp')
        self.wait(lambda: self.find('keys-section').get_attribute('aria-busy') == 'false',
                  'the key section is still reading')
        picker = Select(self.find('keys-account'))
        if picker.first_selected_option.get_attribute('value') != login:
            picker.select_by_value(login)
        self.wait(lambda: self.find('keys-section').get_attribute('aria-busy') == 'false'
                  and self.find('keys-account').get_attribute('value') == login
                  and self.text('keys-account-state') != '', 'the account is not shown')

    def shown_prints(self, body='keys-rows'):
        # Read in one script: the rows are drawn again after every change.
        return self.driver.execute_script(
            'return [...document.querySelectorAll("#" + arguments[0] + " tr")]'
            '.map(row => row.dataset.fingerprint);', body)

    def remove_button(self, body, fingerprint):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'#{body} tr[data-fingerprint="{fingerprint}"] button')

    def test_10_keys_by_paste_and_file_are_listed_and_removed_only_after_the_question(self):
        self.open_keys('alice')
        _, first = self.keys['one']
        path, second = self.keys['two']
        self.paste('keys-new', self.line('one'))
        self.find('keys-add').click()
        self.wait(lambda: first in self.shown_prints(), 'the pasted key is not listed')
        self.assertIn('added', self.text('keys-notice'))
        self.find('keys-new-file').send_keys(path + '.pub')
        self.wait(lambda: 'two@laptop' in self.find('keys-new').get_attribute('value'),
                  'the .pub file was not read')
        self.find('keys-add').click()
        self.wait(lambda: second in self.shown_prints(), 'the file key is not listed')
        self.assertEqual(self.stored_prints('alice'), [first, second])
        self.wait(lambda: 'added' in self.text('keys-notice'), 'no confirmation')
        cells = self.driver.execute_script(
            'const row = [...document.querySelectorAll("#keys-rows tr")]'
            '.find(r => r.dataset.fingerprint === arguments[0]);'
            'return [...row.querySelectorAll("td")].map(td => td.innerText.trim());', first)
        self.assertEqual(cells[:4], ['ED25519', '256', first, 'one@laptop'])
        self.assertRegex(cells[4], r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$')
        self.assertIn('2 keys', self.text('keys-account-state'))
        self.screenshot('sftp-keys')

        # The question names the fingerprint; Cancel keeps the key.
        self.remove_button('keys-rows', first).click()
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
        self.assertIn(first, self.text('confirm-title'))
        self.assertEqual(self.axe_violations(), [])
        self.answer_dialog(yes=False)
        self.assertEqual(self.stored_prints('alice'), [first, second])
        self.remove_button('keys-rows', first).click()
        self.answer_dialog(yes=True)
        self.wait(lambda: self.shown_prints() == [second], 'the removed key is still listed')
        self.assertEqual(self.stored_prints('alice'), [second])
        self.assertIn('removed', self.text('keys-notice'))

    def test_20_a_refused_key_is_said_at_the_field_and_nothing_is_stored(self):
        self.open_keys('guest')
        with open(self.keys['three'][0], encoding='ascii') as private:
            secret = private.read()
        cases = [
            ('private key', secret, '4155', 'private'),
            ('options', 'command="/bin/sh" ' + self.line('three'), '4154', ''),
            ('no key at all', 'hello', '4154', ''),
        ]
        for name, text, code, word in cases:
            with self.subTest(name):
                self.paste('keys-new', text)
                self.find('keys-add').click()
                self.wait(lambda: self.text('keys-new-error') != '', 'no refusal at the field')
                said = self.text('keys-new-error')
                self.assertIn('The server says', said)
                self.assertIn(f'code {code}', said)
                self.assertIn(word, said.lower())
                self.assertEqual(self.find('keys-new').get_attribute('aria-invalid'), 'true')
                self.assertEqual(self.stored_prints('guest'), [])
                self.assertNotIn('PRIVATE KEY', self.text('keys-alert'))
                # An edit of the refused text clears the field's error.
                self.paste('keys-new', text + ' ')
                self.assertEqual(self.text('keys-new-error'), '')
        self.paste('keys-new', '')
        # Nothing given: said at the field, nothing sent.
        self.find('keys-add').click()
        self.wait(lambda: 'Paste' in self.text('keys-new-error'), 'no field error')

    def test_30_password_login_warns_is_unsaved_until_saved_and_is_stored(self):
        self.open_keys('admin')
        self.assertTrue(self.find('keys-password-login').is_selected())
        self.assertFalse(self.find('keys-login-warning').is_displayed())
        self.toggle('keys-password-login', False)
        self.assertIn('no way to log in', self.text('keys-login-warning'))
        self.assertTrue(self.find('keys-dirty').is_displayed())
        self.assertTrue(self.find('tab-sftp-dirty').is_displayed())
        # Another account while the switch is unsaved asks first.
        Select(self.find('keys-account')).select_by_value('guest')
        self.assertIn('unsaved', self.answer_dialog_if_shown(yes=False).lower())
        self.assertEqual(self.find('keys-account').get_attribute('value'), 'admin')
        self.assertEqual(self.axe_violations(), [])
        self.find('keys-login-save').click()
        self.wait(lambda: 'no longer logs in with its password' in self.text('keys-notice'),
                  'no confirmation')
        self.assertIn('cannot log in at all', self.text('keys-notice'))
        self.assertFalse(self.api('GET', '/api/accounts/admin/keys')['data']['password_login'])
        self.assertFalse(self.find('keys-dirty').is_displayed())
        self.assertFalse(self.find('tab-sftp-dirty').is_displayed())
        # With a key the account keeps a way in: no warning.
        self.paste('keys-new', self.line('three'))
        self.find('keys-add').click()
        self.wait(lambda: self.keys['three'][1] in self.shown_prints(), 'the key is not listed')
        self.assertFalse(self.find('keys-login-warning').is_displayed())
        self.toggle('keys-password-login', True)
        self.find('keys-login-save').click()
        self.wait(lambda: 'again' in self.text('keys-notice'), 'no confirmation')
        self.assertTrue(self.api('GET', '/api/accounts/admin/keys')['data']['password_login'])

    def test_40_a_list_changed_elsewhere_is_a_conflict_not_an_overwrite(self):
        self.open_keys('guest')
        before = self.stored_prints('guest')
        # Another client adds a key after the page read the account.
        answer = self.api('POST', '/api/accounts/guest/keys', {'key': self.line('one')})
        self.assertTrue(answer['success'], answer)
        self.paste('keys-new', self.line('two'))
        self.find('keys-add').click()
        self.wait(lambda: self.find('keys-conflict').is_displayed(), 'no conflict shown')
        self.assertEqual(self.stored_prints('guest'), before + [self.keys['one'][1]])
        self.find('keys-conflict-overwrite').click()
        self.wait(lambda: self.keys['two'][1] in self.shown_prints(), 'the key is not listed')
        self.assertEqual(self.stored_prints('guest'),
                         before + [self.keys['one'][1], self.keys['two'][1]])
        self.assertEqual(self.shown_prints(), self.stored_prints('guest'))

    def test_50_authorities_and_revoked_keys_are_added_and_removed_after_a_question(self):
        self.open_keys('alice')
        for body, name in (('authorities', 'ca'), ('revoked', 'revoked')):
            with self.subTest(body):
                print_ = self.keys[name][1]
                self.paste(f'{body}-new', self.line(name))
                self.find(f'{body}-add').click()
                self.wait(lambda: print_ in self.shown_prints(f'{body}-rows'), 'not listed')
                stored = self.api('GET', f'/api/sftp/{body}')['data'][body]
                self.assertEqual([key['fingerprint'] for key in stored], [print_])
                self.remove_button(f'{body}-rows', print_).click()
                self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
                self.assertIn(print_, self.text('confirm-title'))
                self.assertEqual(self.axe_violations(), [])
                self.answer_dialog(yes=True)
                self.wait(lambda: print_ not in self.shown_prints(f'{body}-rows'), 'still listed')
                self.assertEqual(self.api('GET', f'/api/sftp/{body}')['data'][body], [])
        # A key revocation list uploaded elsewhere is said beside the list.
        self.assertFalse(self.find('revoked-krl').is_displayed())
        krl = os.path.join(self.server.dir, 'page.krl')
        subprocess.run(['ssh-keygen', '-q', '-k', '-f', krl, self.keys['revoked'][0] + '.pub'],
                       check=True, timeout=30)
        with open(krl, 'rb') as data:
            uploaded = self.api('POST', '/api/sftp/revoked',
                                {'krl': base64.b64encode(data.read()).decode('ascii')})
        self.assertTrue(uploaded['success'], uploaded)
        self.open_keys('alice')
        self.wait(lambda: self.find('revoked-krl').is_displayed(), 'the list is not mentioned')
        self.assertIn(uploaded['data']['krl']['sha256'], self.text('revoked-krl'))
        self.assertIn('1 entry', self.text('revoked-krl'))
        # A private key is no authority: said at the field.
        with open(self.keys['ca'][0], encoding='ascii') as private:
            self.paste('authorities-new', private.read())
        self.find('authorities-add').click()
        self.wait(lambda: 'code 4155' in self.text('authorities-new-error'), 'no refusal')

    def test_60_key_changes_show_in_changes_by_their_labels(self):
        print_ = self.keys['three'][1]
        added = self.api('POST', '/api/accounts/alice/keys', {'key': self.line('three')})
        self.assertTrue(added['success'], added)
        switched = self.api('POST', '/api/accounts/alice/login', {'password_login': False})
        self.assertTrue(switched['success'], switched)
        self.api('POST', '/api/accounts/alice/login', {'password_login': True})
        self.open_page()
        self.open_panel('changes')
        self.type_into('changes-kind', 'key')
        self.find('changes-reload').click()

        def rows():
            return self.driver.execute_script(
                'return [...document.querySelectorAll("#changes-rows tr")]'
                '.map(row => [...row.querySelectorAll("td")].map(td => td.innerText.trim()));')
        self.wait(lambda: rows() and print_ in rows()[0][2], 'the key change is not shown')
        setting, result, before_after = rows()[0][2:5]
        self.assertTrue(setting.startswith('SFTP keys: alice, ED25519 ' + print_), setting)
        self.assertEqual(result, 'ok')
        self.assertIn('Key: none → ED25519 ' + print_ + ' (three@laptop)', before_after)
        # The kind filter offers the new kinds; a switch shows by its label.
        offered = self.driver.execute_script(
            'return [...document.querySelectorAll("#changes-kind-list option")].map(o => o.value);')
        for kind in ('key', 'login_method', 'authority', 'revoked'):
            self.assertIn(kind, offered)
        self.type_into('changes-kind', 'login_method')
        self.find('changes-reload').click()
        self.wait(lambda: rows() and 'SFTP login methods' in rows()[0][2], 'no switch shown')
        self.assertEqual([row[4] for row in rows()[:2]],
                         ['Password login: off → on', 'Password login: on → off'])
        self.assertNotIn('password_login', ' '.join(row[4] for row in rows()))
        self.assertEqual(self.axe_violations(), [])

    def test_70_a_key_revocation_list_is_uploaded_from_a_file_and_removed_after_a_question(self):
        krl = os.path.join(self.server.dir, 'two.krl')
        subprocess.run(['ssh-keygen', '-q', '-k', '-f', krl, self.keys['two'][0] + '.pub',
                        self.keys['three'][0] + '.pub'], check=True, timeout=30)
        with open(krl, 'rb') as data:
            content = data.read()
        self.open_keys('alice')
        # A file that is no list is refused at the field; nothing changes.
        before = self.api('GET', '/api/sftp/revoked')['data']['krl']
        self.find('revoked-krl-file').send_keys(self.keys['two'][0] + '.pub')
        self.find('revoked-krl-upload').click()
        self.wait(lambda: 'code 4157' in self.text('revoked-krl-file-error'), 'no refusal')
        self.assertEqual(self.api('GET', '/api/sftp/revoked')['data']['krl'], before)

        self.find('revoked-krl-file').send_keys(krl)
        self.find('revoked-krl-upload').click()
        self.wait(lambda: 'uploaded' in self.text('keys-notice'), 'no confirmation')
        stored = self.api('GET', '/api/sftp/revoked')['data']['krl']
        self.assertEqual(len(stored['entries']), 2)
        self.assertEqual(self.text('revoked-krl-file-error'), '')
        self.assertIn(stored['sha256'], self.text('revoked-krl'))
        self.assertIn('2 entries', self.text('revoked-krl'))
        # The bytes reached the device as the file holds them.
        with open(os.path.join(self.server.root, 'etc', 'sftp_revoked.krl'), 'rb') as kept:
            self.assertEqual(kept.read(), content)

        # Remove asks first, naming the list; Cancel keeps it.
        self.find('revoked-krl-remove').click()
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
        self.assertIn(stored['sha256'], self.text('confirm-title'))
        self.assertEqual(self.axe_violations(), [])
        self.answer_dialog(yes=False)
        self.assertEqual(self.api('GET', '/api/sftp/revoked')['data']['krl'], stored)
        self.find('revoked-krl-remove').click()
        self.answer_dialog(yes=True)
        self.wait(lambda: not self.find('revoked-krl').is_displayed(), 'the list is still shown')
        self.assertIsNone(self.api('GET', '/api/sftp/revoked')['data']['krl'])
        self.assertFalse(self.find('revoked-krl-remove').is_displayed())
        self.assertIn('removed', self.text('keys-notice'))


if __name__ == '__main__':
    main(__doc__)
