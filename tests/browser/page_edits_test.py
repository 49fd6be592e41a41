#!/usr/bin/python3
"""The admin page's edits, in a real headless Chromium against
`qarn-webapi serve`: the confirmation dialog's place, the unsaved-edit marks
and guard on every panel, a save whose read-back fails, "Save mine anyway"
from a stale tab, reads that fail on every panel, the token's storage, the
external address, and the chroot pager and filter.

One server on a fresh device root and one browser session serve every case;
the cases run in name order, each leaving the device as the next expects.

    page_edits_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                       --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import os

from selenium.webdriver.common.keys import Keys

from browser_support import PageTest, main

FTP = 'QARN.Core.VizoVuvo.FTP'

# Replaces window.fetch: the next `count` requests whose URL ends with one of
# `failing` are answered with an error envelope (the status route with 5002,
# the others with 1902) without reaching the server, and the bodies of the
# writes that do go out are kept in window.sentBodies; every write the page
# tried (a settings set or save, a defence change), answered or not, is kept
# in window.triedWrites.
INTERCEPT = """
const failing = arguments[0];
window.sentBodies = [];
window.triedWrites = [];
window.failLeft = Object.assign({}, failing);
if (!window.originalFetch) { window.originalFetch = window.fetch; }
window.fetch = (url, options) => {
  const text = String(url);
  const method = (options && options.method) || 'GET';
  if (/\\/(set|save)$/.test(text) || (method === 'POST' && text.endsWith('/api/defence'))) {
    window.triedWrites.push(text);
  }
  for (const ending of Object.keys(window.failLeft)) {
    if (text.endsWith(ending) && window.failLeft[ending] !== 0) {
      window.failLeft[ending] -= 1;
      const code = ending === '/api/status' ? 5002 : 1902;
      return Promise.resolve(new Response(JSON.stringify({success: false, error: {code}}),
        {status: 500, headers: {'Content-Type': 'application/json'}}));
    }
  }
  if (/\\/(set|save)$/.test(text)) { window.sentBodies.push(JSON.parse(options.body)); }
  return window.originalFetch(url, options);
};
"""

LEAVE = ("const e = new Event('beforeunload', {cancelable: true});"
         'window.dispatchEvent(e); return e.defaultPrevented;')


class PageEditsTest(PageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # FTP running on 2121 and SFTP on 2222, as a device in use.
        cls.server.api(FTP, 3, 'set', {'enable_ftp': True, 'enable_ftps': False,
                                       'portnum': 2121, 'timeout': 600})
        cls.server.api('QARN.Core.VizoVuvo.FTP.SFTP', 1, 'set', {'enable': True, 'portnum': 2222})

    def intercept(self, failing=None):
        self.driver.execute_script(INTERCEPT, failing or {})

    def sent_bodies(self):
        return self.driver.execute_script('return window.sentBodies;')

    def ftp(self):
        return self.server.api(FTP, 3, 'get')

    def test_10_the_confirmation_dialog_is_centred_in_the_window(self):
        self.open_page()
        self.open_panel('ftp')
        self.type_into('ftp-portnum', 2100)
        self.find('ftp-save').click()
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        try:
            # The middle of the window without its scroll bar.
            place = self.driver.execute_script(
                "const r = document.getElementById('confirm-dialog').getBoundingClientRect();"
                "const bar = document.querySelector('.topbar').getBoundingClientRect();"
                'const root = document.documentElement;'
                'return [r.left + r.width / 2 - root.clientWidth / 2,'
                ' r.top + r.height / 2 - root.clientHeight / 2, r.top - bar.bottom];')
            self.assertLessEqual(abs(place[0]), 2, place)
            self.assertLessEqual(abs(place[1]), 2, place)
            self.assertGreater(place[2], 0, 'the dialog covers the top bar')
            self.screenshot('dialog-centred')
        finally:
            self.answer_dialog(yes=False)
        self.reload_panel('ftp')

    def test_11_every_form_and_its_tab_mark_unsaved_edits_and_guard_leaving(self):
        def edit_chroot():
            self.type_into('chroot-name', 'alice')
            self.type_into('chroot-path', '/public')
            self.find('chroot-apply').click()

        edits = {
            'ftp': lambda: self.type_into('ftp-timeout', 901),
            'security': lambda: self.toggle('security-umask',
                                            not self.find('security-umask').is_selected()),
            'sftp': lambda: self.type_into('sftp-portnum', 2223),
            'chroot': edit_chroot,
        }
        self.open_page()
        for panel, edit in edits.items():
            with self.subTest(panel=panel):
                self.open_panel(panel)
                self.assertFalse(self.find(f'{panel}-dirty').is_displayed())
                self.assertFalse(self.driver.execute_script(LEAVE))
                edit()
                self.assertTrue(self.find(f'{panel}-dirty').is_displayed())
                self.assertTrue(self.find(f'tab-{panel}-dirty').is_displayed())
                self.assertIn('unsaved', self.find(f'tab-{panel}').get_attribute('textContent'))
                others = [name for name in edits
                          if name != panel and self.find(f'tab-{name}-dirty').is_displayed()]
                self.assertEqual(others, [])
                self.assertTrue(self.driver.execute_script(LEAVE))
                self.screenshot(f'{panel}-unsaved')
                self.reload_panel(panel)
                self.assertFalse(self.find(f'{panel}-dirty').is_displayed())
                self.assertFalse(self.find(f'tab-{panel}-dirty').is_displayed())
                self.assertFalse(self.driver.execute_script(LEAVE))

    def test_12_a_save_whose_read_back_fails_keeps_the_written_revision(self):
        self.open_page()
        self.open_panel('ftp')
        self.intercept({f'/{FTP}/3/get': 1, '/api/status': 1})
        self.type_into('ftp-timeout', 610)
        self.save('ftp')
        self.assertIn('Saved.', self.text('ftp-alert'))
        self.assertIn('not known', self.text('ftp-state'))
        self.assertFalse(self.find('ftp-dirty').is_displayed())
        self.type_into('ftp-timeout', 620)
        self.save('ftp')
        self.assertFalse(self.find('ftp-conflict').is_displayed(), self.text('ftp-conflict-text'))
        self.assertIn('saved', self.text('ftp-notice'))
        self.assertEqual(self.ftp()['timeout'], 620)
        self.assertIn('FTP is running', self.text('ftp-state'))
        self.server.api(FTP, 3, 'set', {'enable_ftp': True, 'enable_ftps': False, 'timeout': 600})
        self.reload_panel('ftp')

    def test_13_save_mine_anyway_sends_only_this_tabs_changes(self):
        before = self.ftp()
        modes = [mode for mode in (0, 1, 2) if mode != before['utf8_mode']]
        self.open_page()
        self.open_panel('ftp')
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        self.open_page()
        self.open_panel('ftp')
        second = self.driver.current_window_handle
        try:
            self.driver.switch_to.window(first)
            self.type_into('ftp-timeout', 700)
            self.driver.execute_script(
                "const s = document.getElementById('ftp-utf8-mode'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change', {bubbles: true}));", str(modes[0]))
            self.save('ftp')
            self.assertIn('saved', self.text('ftp-notice'))

            self.driver.switch_to.window(second)
            self.intercept()
            self.type_into('ftp-max-conn', 7)
            self.driver.execute_script(
                "const s = document.getElementById('ftp-utf8-mode'); s.value = arguments[0];"
                "s.dispatchEvent(new Event('change', {bubbles: true}));", str(modes[1]))
            self.save('ftp')
            self.wait(lambda: self.find('ftp-conflict').is_displayed(), 'no conflict shown')
            # Only the fields changed elsewhere, theirs beside mine.
            text = self.text('ftp-conflict-text')
            changed = text.split('Changed there: ', 1)[1].split('. Reload', 1)[0]
            self.assertEqual(sorted(changed.split('; ')), sorted([
                'idle timeout (theirs 700, yours not changed here)',
                f'UTF-8 file names (theirs {modes[0]}, yours {modes[1]})']), text)
            self.assertEqual(self.axe_violations(), [])
            self.screenshot('ftp-conflict-fields')

            self.find('ftp-conflict-overwrite').click()
            self.wait_idle('ftp')
            self.assertIn('saved', self.text('ftp-notice'))
            overwrite = self.sent_bodies()[-1]
            self.assertEqual(overwrite, {'enable_ftp': True, 'enable_ftps': False,
                                         'max_conn_per_ip': 7, 'utf8_mode': modes[1]})
            after = self.ftp()
            self.assertEqual((after['timeout'], after['max_conn_per_ip'], after['utf8_mode']),
                             (700, 7, modes[1]))
            # The form now shows what the device holds, theirs included.
            self.assertEqual(self.find('ftp-timeout').get_attribute('value'), '700')
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)
        self.server.api(FTP, 3, 'set', {'enable_ftp': True, 'enable_ftps': False, 'timeout': 600,
                                        'max_conn_per_ip': before['max_conn_per_ip'],
                                        'utf8_mode': before['utf8_mode']})
        self.reload_panel('ftp')

    def test_14_a_failed_first_read_leaves_save_disabled_on_every_panel(self):
        reads = {
            'ftp': f'/{FTP}/3/get',
            'security': '/QARN.Core.VizoVuvo.FTP.Security/1/get',
            'sftp': '/QARN.Core.VizoVuvo.FTP.SFTP/1/get',
            'chroot': '/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load',
        }
        self.open_page()
        self.wait_idle('ftp')
        for panel, route in reads.items():
            with self.subTest(panel=panel):
                # Another panel opens first, so that this one is read only
                # once the failure is in place.
                start = 'chroot' if panel != 'chroot' else 'ftp'
                self.driver.execute_script('sessionStorage.setItem("qarn-webapi-panel", arguments[0]);',
                                           start)
                self.driver.refresh()
                self.wait(lambda: self.find('app-view').is_displayed(), 'page not shown')
                self.wait_idle(start)
                self.intercept({route: -1})
                self.open_panel(panel)
                self.assertEqual(self.find(f'panel-{panel}').get_attribute('data-read'), 'failed')
                self.assertFalse(self.find(f'{panel}-save').is_enabled())
                self.assertEqual(self.text(f'{panel}-reload'), 'Retry')
                self.assertIn('(code 1902)', self.text(f'{panel}-alert'))
                self.find(f'{panel}-save').click()
                self.wait_idle(panel)
                self.assertEqual(self.sent_bodies(), [])
                self.intercept()
                self.find(f'{panel}-reload').click()
                self.wait_idle(panel)
                self.assertTrue(self.find(f'{panel}-save').is_enabled())
        self.driver.execute_script('sessionStorage.setItem("qarn-webapi-panel", "ftp");')

    def test_14b_save_stays_disabled_whatever_follows_a_failed_read(self):
        security = '/QARN.Core.VizoVuvo.FTP.Security/1/'

        def edit_chroot():
            self.type_into('chroot-name', 'alice')
            self.type_into('chroot-path', '/public')
            self.find('chroot-apply').click()

        # panel, the reads that fail, an edit of the form, a field where
        # Enter would submit it (none for the chroot rules' editor).
        cases = [
            ('ftp', [f'/{FTP}/3/get'], lambda: self.type_into('ftp-timeout', 601), 'ftp-timeout'),
            ('security', [security + 'get'],
             lambda: self.toggle('security-umask', not self.find('security-umask').is_selected()), None),
            # The settings read, but the list of shares did not.
            ('security', [security + 'list_ftp_share'],
             lambda: self.toggle('security-umask', not self.find('security-umask').is_selected()), None),
            ('sftp', ['/QARN.Core.VizoVuvo.FTP.SFTP/1/get'],
             lambda: self.type_into('sftp-portnum', 2224), 'sftp-portnum'),
            ('chroot', ['/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load'], edit_chroot, None),
            ('defence', ['/api/defence'], lambda: self.type_into('defence-max-failures', 4),
             'defence-max-failures'),
        ]
        self.open_page()
        self.wait_idle('ftp')
        for panel, routes, edit, submit_field in cases:
            with self.subTest(panel=panel, failing=routes):
                start = 'activity'
                self.driver.execute_script('sessionStorage.setItem("qarn-webapi-panel", arguments[0]);',
                                           start)
                self.driver.refresh()
                self.wait(lambda: self.find('app-view').is_displayed(), 'page not shown')
                self.wait_idle(start)
                self.intercept({route: -1 for route in routes})

                def still_refused(after):
                    self.assertEqual(self.find(f'panel-{panel}').get_attribute('data-read'), 'failed', after)
                    self.assertFalse(self.find(f'{panel}-save').is_enabled(), after)
                    self.assertEqual(self.text(f'{panel}-reload'), 'Retry', after)

                self.open_panel(panel)
                still_refused('the failed read')
                edit()
                still_refused('an edit')
                if submit_field:
                    self.find(submit_field).send_keys(Keys.ENTER)
                    self.wait_idle(panel)
                    still_refused('Enter in a field')
                self.open_panel('activity')
                self.open_panel(panel)
                still_refused('a tab switch and a read that failed again')
                self.find(f'{panel}-reload').click()
                self.answer_dialog_if_asked()  # the chroot editor's rule is dropped
                self.wait_idle(panel)
                still_refused('a Retry that failed again')
                self.assertEqual(self.driver.execute_script('return window.triedWrites;'), [])
                self.intercept()
                self.find(f'{panel}-reload').click()
                self.answer_dialog_if_asked()
                self.wait_idle(panel)
                self.assertEqual(self.find(f'panel-{panel}').get_attribute('data-read'), 'ready')
                self.assertTrue(self.find(f'{panel}-save').is_enabled())
        # The next cases open the page in this document on the FTP panel.
        self.open_panel('ftp')

    def test_15_a_token_in_local_storage_is_not_used(self):
        self.open_page()
        self.wait_idle('ftp')
        self.driver.execute_script('localStorage.setItem("qarn-webapi-token", arguments[0]);'
                                   'sessionStorage.clear();', self.server.token)
        try:
            self.driver.execute_script('performance.clearResourceTimings();')
            self.open_page(with_token=False)
            self.wait(lambda: self.find('token-view').is_displayed(), 'no token prompt')
            self.assertFalse(self.find('app-view').is_displayed())
            self.assertEqual(self.api_calls(), [])
        finally:
            self.driver.execute_script('localStorage.clear();')
        self.open_page()
        self.wait_idle('ftp')

    def test_16_a_stored_external_address_is_not_sent_again(self):
        self.server.api(FTP, 3, 'set', {'enable_ftp': True, 'enable_ftps': False,
                                        'use_ext_ip': True, 'ext_ip': '203.0.113.9'})
        self.open_page()
        self.open_panel('ftp')
        self.assertEqual(self.find('ftp-ext-ip').get_attribute('value'), '203.0.113.9')
        self.intercept()
        self.type_into('ftp-timeout', 640)
        self.save('ftp')
        self.assertIn('saved', self.text('ftp-notice'))
        body = self.sent_bodies()[-1]
        self.assertEqual(body['timeout'], 640)
        self.assertNotIn('ext_ip', body)
        self.type_into('ftp-ext-ip', '203.0.113.10')
        self.save('ftp')
        self.assertEqual(self.sent_bodies()[-1]['ext_ip'], '203.0.113.10')
        # A host name is an external address too.
        self.type_into('ftp-ext-ip', 'ftp.example.com')
        self.save('ftp')
        self.assertEqual(self.sent_bodies()[-1]['ext_ip'], 'ftp.example.com')
        self.server.api(FTP, 3, 'set', {'enable_ftp': True, 'enable_ftps': False, 'timeout': 600,
                                        'use_ext_ip': False})
        self.reload_panel('ftp')

    def test_17_the_chroot_pagers_go_to_first_last_and_a_typed_page(self):
        lines = [f'user:1025:/public/r{i:04d}' for i in range(1049)]
        with open(os.path.join(self.server.root, 'etc', 'ftp_chroot.conf'), 'w', encoding='utf-8') as store:
            store.write('\n'.join(lines) + '\ngroup:100:/photo\n')
        self.open_page()
        self.open_panel('chroot')
        self.reload_panel('chroot')
        for prefix in ('chroot-top-', 'chroot-'):
            self.assertTrue(self.find(f'{prefix}pager').is_displayed())
            self.assertEqual(self.text(f'{prefix}pages'), '11')
        above = self.find('chroot-top-pager').location['y']
        below = self.find('chroot-pager').location['y']
        table = self.find('chroot-table').location['y']
        self.assertLess(above, table)
        self.assertGreater(below, table)

        def shown(expected_range, page):
            for prefix in ('chroot-top-', 'chroot-'):
                self.assertEqual(self.text(f'{prefix}range'), expected_range)
                self.assertEqual(self.find(f'{prefix}page').get_attribute('value'), page)

        steps = [
            ('chroot-top-last', 'Rules 1001–1050 of 1050', '11'),
            ('chroot-top-previous', 'Rules 901–1000 of 1050', '10'),
            ('chroot-first', 'Rules 1–100 of 1050', '1'),
            ('chroot-last', 'Rules 1001–1050 of 1050', '11'),
            ('chroot-top-first', 'Rules 1–100 of 1050', '1'),
        ]
        for button, expected_range, page in steps:
            with self.subTest(button=button):
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});",
                                           self.find(button))
                self.find(button).click()
                shown(expected_range, page)
        self.assertFalse(self.find('chroot-top-first').is_enabled())
        self.assertFalse(self.find('chroot-previous').is_enabled())
        self.assertEqual(self.rows()[-1][1], '/public/r0099')
        for typed, expected_range, page in (('5', 'Rules 401–500 of 1050', '5'),
                                            ('99', 'Rules 1001–1050 of 1050', '11'),
                                            ('0', 'Rules 1–100 of 1050', '1')):
            with self.subTest(typed=typed):
                field = self.find('chroot-top-page')
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", field)
                field.send_keys(Keys.CONTROL, 'a')
                field.send_keys(typed, Keys.ENTER)
                shown(expected_range, page)
        self.type_into('chroot-filter', 'users')
        self.assertEqual(self.rows(), [('users', '/photo', '')])
        self.assertFalse(self.find('chroot-top-pager').is_displayed())
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('chroot-pagers')
        self.type_into('chroot-filter', '')

    def test_18_the_filter_box_looks_like_the_other_fields_in_both_themes(self):
        self.open_page()
        self.open_panel('chroot')
        look = ("const style = (id) => { const s = getComputedStyle(document.getElementById(id));"
                ' return [s.backgroundColor, s.borderTopColor, s.borderTopWidth, s.borderRadius,'
                ' s.paddingLeft, s.minHeight, s.color]; };'
                "return [style('chroot-filter'), style('chroot-name')];")
        for theme in ('light', 'dark'):
            with self.subTest(theme=theme):
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': [
                    {'name': 'prefers-color-scheme', 'value': theme}]})
                try:
                    filter_box, name_field = self.driver.execute_script(look)
                    self.assertEqual(filter_box, name_field)
                    self.screenshot(f'chroot-filter-{theme}')
                finally:
                    self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        with open(os.path.join(self.server.root, 'etc', 'ftp_chroot.conf'), 'w', encoding='utf-8'):
            pass


if __name__ == '__main__':
    main(__doc__)
