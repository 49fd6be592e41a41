#!/usr/bin/python3
"""The admin page at the widths of a phone, a tablet and wide screens, in a
real headless Chromium against `qarn-webapi serve` on a fresh device root:
no panel scrolls sideways, no table is wider than its card, a log panel
uses a wide window's width, axe finds nothing in either theme there, the
change log names fields by their forms' words, and every time is in one
zone, written with it.

    page_fit_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                     --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os
import subprocess
import time
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser_support import PageTest, main

SFTP = 'QARN.Core.VizoVuvo.FTP.SFTP'
WIDTHS = [(360, 740), (390, 844), (768, 1024), (1280, 800), (1920, 1080)]
PANELS = ['ftp', 'security', 'sftp', 'defence', 'chroot', 'sessions', 'activity', 'changes']
BROWSER_AGENT = ('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) '
                 'Chrome/131.0.0.0 Safari/537.36')
LONG_PATH = '/public/' + 'a-rather-long-folder-name-without-breaks' * 3 + '/report.pdf'

# Open sessions as the host lists them, for a page without live daemons: the
# page's fetch answers /api/sessions from window.fakeSessions and notes the
# closes it is asked for.
FAKE_SESSIONS = """
window.fakeSessions = arguments[0];
window.closedSessions = [];
const realFetch = window.fetch;
window.fetch = (url, options) => {
  const path = new URL(String(url), location.href).pathname;
  const answer = (data) => Promise.resolve(new Response(JSON.stringify({ success: true, data }),
    { status: 200, headers: { 'Content-Type': 'application/json' } }));
  if (path === '/api/sessions') {
    const sessions = window.fakeSessions.filter((s) => !window.closedSessions.includes(String(s.id)));
    return answer({ sessions, counts: { ftp: sessions.length, ftps: 0, sftp: 0 } });
  }
  const close = /^\\/api\\/sessions\\/(\\d+)\\/close$/.exec(path);
  if (close) {
    window.closedSessions.push(close[1]);
    return answer(null);
  }
  return realFetch(url, options);
};
"""


def fake_session(n, login):
    return {'id': str(4000 + n), 'login': login, 'protocol': 'ftp',
            'address': '2001:db8:4a1f:77::%d' % n, 'port': 50000 + n,
            'start': '2026-12-26T02:03:04.000Z', 'idle_seconds': 3,
            'transfer': {'direction': 'download', 'path': LONG_PATH, 'bytes': 123456789}}


class PageFitTest(PageTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        log = os.path.join(cls.server.root, 'log')
        os.makedirs(log, exist_ok=True)
        with open(os.path.join(log, 'activity.log'), 'a', encoding='utf-8') as out:
            for n in range(3):
                out.write(json.dumps({
                    'time': '2026-12-26T02:03:0%d.000Z' % n, 'protocol': 'sftp',
                    'login': 'a-login-name-that-is-long-%d' % n,
                    'address': '2001:db8:4a1f:77:1:2:3:%d' % n, 'port': 51000 + n,
                    'action': 'rename', 'path': LONG_PATH, 'to': LONG_PATH + '.old',
                    'bytes': 9876543210, 'result': 'failed', 'reason': 'permission denied'}) + '\n')
        # A change made by a browser, with its long user agent.
        cls.server.api(SFTP, 1, 'get')
        request = urllib.request.Request(
            f'{cls.server.base}/api/{SFTP}/1/set', method='POST',
            data=json.dumps({'enable': False, 'portnum': 2222}).encode(),
            headers={'Authorization': f'Bearer {cls.server.token}', 'Content-Type': 'application/json',
                     'User-Agent': BROWSER_AGENT})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert json.load(answer)['success']
        # A key with a long comment on the account the SFTP panel shows first.
        key = os.path.join(cls.server.dir, 'id_fit')
        subprocess.run(['ssh-keygen', '-q', '-t', 'ed25519', '-N', '', '-f', key,
                        '-C', 'a-rather-long-comment-without-breaks' * 3], check=True, timeout=30)
        with open(key + '.pub', encoding='ascii') as pub:
            request = urllib.request.Request(
                f'{cls.server.base}/api/accounts/admin/keys', method='POST',
                data=json.dumps({'key': pub.read().strip()}).encode(),
                headers={'Authorization': f'Bearer {cls.server.token}',
                         'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=10) as answer:
            assert json.load(answer)['success']
        now = int(time.time() * 1000)
        folder = os.path.join(cls.server.root, 'live', 'defence')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'bans'), 'w', encoding='utf-8') as bans:
            bans.write(f'2001:db8:4a1f:77:aaaa:bbbb:cccc:dddd|{now - 5000}|{now + 600000}|5|sftp\n')

    def setUp(self):
        self.load()

    def load(self):
        # A fresh document: the first opening takes the token, the reload
        # drops what an earlier test put into the page.
        self.open_page()
        self.driver.execute_script("sessionStorage.removeItem('qarn-webapi-panel');")
        self.driver.refresh()
        self.wait_idle('ftp')
        self.driver.execute_script(FAKE_SESSIONS, [fake_session(1, 'alice'), fake_session(2, 'bob'),
                                                   fake_session(3, 'carol')])

    def tearDown(self):
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        self.driver.execute_script('localStorage.clear();')
        super().tearDown()

    def viewport(self, width, height):
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
            'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 800})

    def show_panel(self, panel):
        self.open_panel(panel)
        filled = {'sessions': '#sessions-rows tr', 'activity': '#activity-rows tr',
                  'changes': '#changes-rows tr', 'defence': '#defence-bans-body tr'}
        if panel in filled:
            self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, filled[panel]),
                      f'the {panel} panel shows no rows')

    def overflow(self, panel, width):
        """What sticks out: the page's width beyond the window's (a phone
        would zoom out to show it all, so the window's own width counts), a
        list of tabs wider than it, and each table wider than its card or
        reaching past it."""
        return self.driver.execute_script("""
            const panel = document.getElementById('panel-' + arguments[0]);
            const width = arguments[1];
            const found = [];
            const page = Math.max(document.documentElement.scrollWidth, window.innerWidth) - width;
            if (page > 0) found.push('the page scrolls sideways by ' + page + ' px');
            for (const list of document.querySelectorAll('[role="tablist"]')) {
              if (list.scrollWidth > width) found.push('a tab list is ' + list.scrollWidth + ' px wide');
            }
            for (const table of panel.querySelectorAll('table')) {
              if (!table.offsetParent) continue;
              const card = table.closest('.card').getBoundingClientRect();
              const box = table.getBoundingClientRect();
              if (box.width > card.width + 0.5 || box.right > card.right + 0.5 || box.left < card.left - 0.5)
                found.push(table.id + ' is ' + Math.round(box.width) + ' px in a card of ' + Math.round(card.width));
            }
            for (const button of panel.querySelectorAll('button')) {
              const box = button.getBoundingClientRect();
              if (button.offsetParent && box.right > width + 0.5)
                found.push((button.id || button.getAttribute('aria-label')) + ' ends off the screen');
            }
            return found;""", panel, width)

    def test_10_no_panel_scrolls_sideways_and_every_table_stays_in_its_card(self):
        for width, height in WIDTHS:
            self.viewport(width, height)
            for panel in PANELS:
                with self.subTest(width=width, panel=panel):
                    self.show_panel(panel)
                    self.assertEqual(self.overflow(panel, width), [])
            if width in (390, 1920):
                self.screenshot(f'sessions-{width}')

    def test_20_a_log_panel_takes_the_width_of_a_wide_window(self):
        self.viewport(1920, 1080)
        self.show_panel('activity')
        wide = self.find('activity-table').rect['width']
        self.assertGreater(wide, 1500)
        self.show_panel('ftp')
        self.assertLess(self.find('ftp-form').rect['width'], 900)
        # On a phone the rows are lines: the login and the Disconnect on the
        # first, in view.
        self.viewport(390, 844)
        self.show_panel('sessions')
        row = self.driver.find_element(By.CSS_SELECTOR, '#sessions-rows tr')
        login = row.find_element(By.CSS_SELECTOR, 'td.name').rect
        button = row.find_element(By.TAG_NAME, 'button').rect
        self.assertLess(abs(login['y'] - button['y']), 20)
        self.assertLessEqual(button['x'] + button['width'], 390)

    def test_30_axe_finds_nothing_on_a_phone_and_a_wide_screen_in_either_theme(self):
        for width, height in ((390, 844), (1920, 1080)):
            self.viewport(width, height)
            for scheme in ('light', 'dark'):
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {
                    'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
                for panel in PANELS:
                    with self.subTest(width=width, scheme=scheme, panel=panel):
                        self.show_panel(panel)
                        self.assertEqual(self.axe_violations(), [])
                with self.subTest(width=width, scheme=scheme, dialog='disconnect'):
                    self.show_panel('sessions')
                    self.driver.find_element(By.CSS_SELECTOR, '#sessions-rows button').click()
                    self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
                    self.assertEqual(self.axe_violations(), [])
                    self.answer_dialog(yes=False)
                with self.subTest(width=width, scheme=scheme, dialog='remove key'):
                    self.show_panel('sftp')
                    self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '#keys-rows button'),
                              'the SFTP panel shows no key')
                    self.driver.find_element(By.CSS_SELECTOR, '#keys-rows button').click()
                    self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
                    self.assertEqual(self.axe_violations(), [])
                    self.answer_dialog(yes=False)
                with self.subTest(width=width, scheme=scheme, dialog='discard'):
                    self.show_panel('defence')
                    self.type_into('defence-window', 61)
                    self.find('defence-reload').click()
                    self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
                    self.assertEqual(self.axe_violations(), [])
                    self.answer_dialog(yes=True)
                    self.wait_idle('defence')

    def test_40_changes_name_fields_by_their_forms_words_and_shorten_user_agents(self):
        self.show_panel('changes')
        # The settings write (the key added after it has a record of its own).
        row = next(row for row in self.driver.find_elements(By.CSS_SELECTOR, '#changes-rows tr')
                   if 'QARN.Core.VizoVuvo.FTP.SFTP 1 set' in row.text)
        cells = row.find_elements(By.TAG_NAME, 'td')
        self.assertTrue(cells[2].text.startswith('SFTP'), cells[2].text)
        changes = cells[4].text
        self.assertIn('Port: 22 → 2222', changes)
        self.assertNotIn('portnum', changes)
        # The user agent shows its browser; the whole of it on demand.
        self.assertIn('Chrome/131.0.0.0', cells[1].text)
        self.assertNotIn('AppleWebKit', cells[1].text)
        summary = cells[1].find_element(By.TAG_NAME, 'summary')
        self.assertEqual(summary.get_attribute('title'), BROWSER_AGENT)
        summary.send_keys(Keys.ENTER)
        self.wait(lambda: BROWSER_AGENT in cells[1].text, 'the whole user agent is not shown')

    def test_50_every_time_is_in_one_zone_written_with_it_and_the_choice_is_kept(self):
        self.driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': 'Asia/Kolkata'})
        try:
            self.load()
            self.show_panel('activity')
            self.assertEqual(self.find('activity-rows').find_element(By.TAG_NAME, 'td').text,
                             '2026-12-26 02:03:02 UTC')
            self.show_panel('defence')
            since = self.driver.find_elements(By.CSS_SELECTOR, '#defence-bans-body td')[1].text
            self.assertRegex(since, r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$')

            self.driver.find_element(By.CSS_SELECTOR, '#time-zone option[value="local"]').click()
            since = self.driver.find_elements(By.CSS_SELECTOR, '#defence-bans-body td')[1].text
            self.assertRegex(since, r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+05:30$')
            self.assertRegex(self.text('time-zone-local'), r'Asia/(Kolkata|Calcutta)')
            self.show_panel('activity')
            self.assertEqual(self.find('activity-rows').find_element(By.TAG_NAME, 'td').text,
                             '2026-12-26 07:33:02 UTC+05:30')
            self.assertIn('UTC+05:30', self.find('activity-since').find_element(
                By.XPATH, '../label').text)
            # A time typed in this zone reads as that zone's time: 07:33:01
            # here is 02:03:01 UTC, after two of the three records.
            self.type_into('activity-since', '2026-12-26T07:33:01')
            self.find('activity-apply').click()
            self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#activity-rows tr')) == 2,
                      'the time was not read in the chosen zone')
            self.type_into('activity-since', '')
            # Kept over a reload of the page.
            self.load()
            self.assertEqual(self.find('time-zone').get_attribute('value'), 'local')
            self.show_panel('sessions')
            since = self.driver.find_elements(By.CSS_SELECTOR, '#sessions-rows td')[3].text
            self.assertEqual(since, '2026-12-26 07:33:04 UTC+05:30')
        finally:
            self.driver.execute_cdp_cmd('Emulation.setTimezoneOverride', {'timezoneId': ''})

    def test_60_a_keyboard_disconnect_leaves_the_focus_in_the_list(self):
        self.show_panel('sessions')
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#sessions-rows button')) == 3,
                  'three sessions not shown')
        second = self.driver.find_elements(By.CSS_SELECTOR, '#sessions-rows button')[1]
        second.send_keys(Keys.ENTER)
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no question asked')
        self.driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.TAB)  # from Cancel to Disconnect
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'confirm-yes')
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#sessions-rows button')) == 2,
                  'the closed session is still shown')
        # The focus is on the row that took the closed one's place.
        self.wait(lambda: self.driver.switch_to.active_element.get_attribute('aria-label') ==
                  'Disconnect carol from 2001:db8:4a1f:77::3', 'the focus left the list')
        # A redraw of the rows keeps it there.
        self.driver.execute_script('document.querySelector("#sessions-rows button").focus();')
        self.driver.execute_script('document.getElementById("sessions-reload").click();')
        self.wait_idle('sessions')
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('aria-label'),
                         'Disconnect alice from 2001:db8:4a1f:77::1')


if __name__ == '__main__':
    main(__doc__)
