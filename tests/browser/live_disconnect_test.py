#!/usr/bin/python3
"""The Sessions panel's Disconnect in a real headless Chromium against
`qarn-webapi serve --live` on a fresh device root: real FTP downloads
of two logins held open by curl, listed on the panel; Disconnect asks first,
naming the login and the address, and ends that session alone.

    live_disconnect_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                            --web-dir web --screenshots BUILD/screenshots [unittest options]

It needs the machine's root and a network namespace of its own
(tests/support/netns-run, as CTest runs it).
"""
import os
import sys
import unittest

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import PageTest, main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import live_clients  # noqa: E402
from live_clients import ADMIN, ALICE  # noqa: E402

# A closed session leaves the list at the panel's next read (every 5 s).
GONE_WAIT = 20


@unittest.skipUnless(live_clients.machine_root() and live_clients.in_own_namespace(),
                     'live mode needs the machine\'s root in a network namespace of its own')
class LiveDisconnectTest(PageTest):
    LIVE = True

    def table(self):
        # Read in one script: the panel redraws its rows at every read of the
        # sessions, which would leave element references stale in between.
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#sessions-rows tr'), "
            "row => Array.from(row.querySelectorAll('td'), td => td.innerText.trim()));")

    def logins_shown(self):
        return sorted(row[0] for row in self.table())

    def click_disconnect(self, login):
        """Clicks the row's Disconnect, found again when a redraw of the rows
        came between finding it and the click."""
        for _ in range(5):
            try:
                self.driver.find_element(
                    By.CSS_SELECTOR,
                    f'#sessions-rows button[aria-label="Disconnect {login} from 127.0.0.1"]').click()
                return
            except StaleElementReferenceException:
                continue
        self.fail(f'the Disconnect of {login} was redrawn at every try')

    def held(self, client):
        self.addCleanup(client.stop)
        return client

    def test_disconnect_asks_then_ends_that_session_only(self):
        base, token = self.server.base, self.server.token
        ftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port)
        live_clients.big_file(self.server.root)
        alice = self.held(live_clients.ftp_download(ftp_port, ALICE))
        admin = self.held(live_clients.ftp_download(ftp_port, ADMIN))
        listed = live_clients.wait_for_sessions(base, token, [('alice', 'ftp', 1), ('admin', 'ftp', 1)])
        session = live_clients.of(listed, 'alice', 'ftp')[0]

        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        self.wait(lambda: self.logins_shown() == ['admin', 'alice'], 'both sessions not shown')
        self.assertIn('FTP 2, FTPS 0, SFTP 0', self.text('sessions-counts'))
        self.assertFalse(self.find('sessions-empty').is_displayed())
        row = next(row for row in self.table() if row[0] == 'alice')
        self.assertEqual(row[1], 'FTP')
        self.assertEqual(row[2], '127.0.0.1:%d' % session['port'])
        self.assertIn('download /public/big.bin', row[5])

        for scheme in ('light', 'dark'):
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                        {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
            try:
                with self.subTest(scheme=scheme):
                    self.assertEqual(self.axe_violations(), [])
            finally:
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})
        self.screenshot('sessions-live')

        # The question names the login, the protocol and the client's address
        # and port; Cancel leaves the session running.
        self.click_disconnect('alice')
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        self.assertEqual(self.text('confirm-title'), 'Disconnect alice?')
        detail = self.text('confirm-text')
        self.assertIn('FTP session of alice from 127.0.0.1 port %d' % session['port'], detail)
        self.assertEqual(self.axe_violations(), [])
        self.answer_dialog(yes=False)
        self.assertTrue(alice.running(), 'Cancel ended the session')
        self.assertEqual(len(live_clients.of(live_clients.sessions(base, token), 'alice')), 1)

        self.click_disconnect('alice')
        self.answer_dialog(yes=True)
        self.wait(lambda: 'The session of alice from 127.0.0.1 was ended.' in self.text('sessions-status'),
                  'no word that the session ended')
        self.assertEqual(self.text('sessions-alert'), '')
        status = alice.wait_exit()
        self.assertIsNotNone(status, 'the disconnected download still runs')
        self.assertNotEqual(status, 0, 'the disconnected download ended without an error')
        WebDriverWait(self.driver, GONE_WAIT).until(
            lambda driver: self.logins_shown() == ['admin'], 'the closed session is still shown')
        self.assertIn('FTP 1, FTPS 0, SFTP 0', self.text('sessions-counts'))

        # The other login's session, of the same daemon, still runs and still
        # moves bytes.
        self.assertTrue(admin.running(), 'the other session ended too')
        before = live_clients.of(live_clients.sessions(base, token), 'admin', 'ftp')
        self.assertEqual(len(before), 1)
        live_clients.wait_until_moved(base, token, before[0])
        self.assertEqual(live_clients.of(live_clients.sessions(base, token), 'alice'), [])

    def test_the_second_rows_disconnect_ends_its_session_and_the_list_is_read_again(self):
        base, token = self.server.base, self.server.token
        ftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port)
        live_clients.big_file(self.server.root)
        clients = {'alice': self.held(live_clients.ftp_download(ftp_port, ALICE))}
        live_clients.wait_for_sessions(base, token, [('alice', 'ftp', 1)])
        clients['admin'] = self.held(live_clients.ftp_download(ftp_port, ADMIN))
        live_clients.wait_for_sessions(base, token, [('alice', 'ftp', 1), ('admin', 'ftp', 1)])

        self.open_page()
        self.wait_idle('ftp')
        # The panel's own reads every few seconds are held back, so that the
        # only read after a Disconnect is the one the Disconnect makes; every
        # request of the page is noted in order.
        self.driver.execute_script(HOLD_PERIODIC_READS)
        self.open_panel('sessions')
        self.wait(lambda: len(self.table()) == 2, 'both sessions not shown')
        first, second = (row[0] for row in self.table())
        self.assertEqual(sorted([first, second]), ['admin', 'alice'])

        self.driver.find_element(By.CSS_SELECTOR, '#sessions-rows tr:nth-child(2) button').click()
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        self.assertEqual(self.text('confirm-title'), f'Disconnect {second}?')
        self.driver.execute_script('window.noted = [];')
        self.answer_dialog(yes=True)
        self.wait(lambda: f'The session of {second} from 127.0.0.1 was ended.' in self.text('sessions-status'),
                  'no word that the session ended')
        self.assertIsNotNone(clients[second].wait_exit(), f'the session of {second} still runs')
        self.assertTrue(clients[first].running(), f'the session of {first} ended too')
        # The close, then a read of the list at once.
        self.wait(lambda: len(self.driver.execute_script('return window.noted;')) >= 2,
                  'the list was not read again after the Disconnect')
        noted = self.driver.execute_script('return window.noted;')
        self.assertRegex(noted[0], r'^POST /api/sessions/\d+/close$')
        self.assertEqual(noted[1], 'GET /api/sessions')
        # The session ends once its process does; Reload shows the list then.
        WebDriverWait(self.driver, GONE_WAIT, poll_frequency=0.5).until(
            lambda driver: self.reload_sessions() == [first], 'the closed session is still shown')
        self.assertEqual([s['login'] for s in live_clients.sessions(base, token)['sessions']], [first])

    def test_disconnect_and_ban_from_the_rows_menu_bans_the_address_then_ends_the_session(self):
        base, token = self.server.base, self.server.token
        ftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port)
        live_clients.big_file(self.server.root)
        alice = self.held(live_clients.ftp_download(ftp_port, ALICE))
        live_clients.wait_for_sessions(base, token, [('alice', 'ftp', 1)])

        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        self.wait(lambda: self.logins_shown() == ['alice'], 'the session is not shown')
        # The transfer shows its share of the file and, from the panel's
        # second read on, its rate and the time left.
        self.wait(lambda: all(word in self.table()[0][5] for word in ('%', '/s', 'left')),
                  'no percent, rate and time left on the row')
        # One button in the row; the ban is in its menu.
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, '#sessions-rows tr button')), 1)
        for _ in range(5):
            try:
                self.driver.find_element(
                    By.CSS_SELECTOR, '#sessions-rows summary[aria-label="More actions for alice from 127.0.0.1"]').click()
                self.driver.find_element(
                    By.CSS_SELECTOR, '#sessions-rows input[aria-label="Disconnect alice and ban 127.0.0.1"]').click()
                break
            except StaleElementReferenceException:
                continue
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        self.assertEqual(self.text('confirm-title'), 'Disconnect and ban 127.0.0.1?')
        self.assertIn('session of alice', self.text('confirm-text'))
        self.assertEqual(self.axe_violations(), [])
        # The server is shared with the other tests, whose clients come from
        # the same address: the ban is lifted again at the end.
        self.addCleanup(live_clients.request, base, token, 'DELETE', '/api/bans/127.0.0.1')
        self.answer_dialog(yes=True)
        self.wait(lambda: '127.0.0.1 is banned and the session of alice was ended.' in self.text('sessions-status'),
                  'no word that the address is banned and the session ended')
        self.assertEqual(self.text('sessions-alert'), '')
        self.assertIsNotNone(alice.wait_exit(), 'the disconnected download still runs')
        self.assertEqual(live_clients.of(live_clients.sessions(base, token), 'alice'), [])
        bans = live_clients.request(base, token, 'GET', '/api/bans')
        self.assertIn('127.0.0.1', [ban['address'] for ban in bans['bans']], bans)
        changes = live_clients.request(base, token, 'GET', '/api/changes?kind=ban')['items']
        self.assertEqual([(c['via'], c['object']['address']) for c in changes], [('http', '127.0.0.1')])
        # The Changes panel shows the ban and the close by what they acted on.
        self.open_panel('changes')
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#changes-rows tr')) >= 2,
                  'the ban and the close are not in the Changes panel')
        rows = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#changes-rows tr'), row => row.innerText);")
        self.assertTrue(any('Bans: 127.0.0.1' in row and 'bans add' in row and 'banned until' in row
                            for row in rows), rows)
        self.assertTrue(any('Sessions: alice from 127.0.0.1' in row and 'sessions close' in row
                            for row in rows), rows)
        self.assertFalse(any('undefined' in row for row in rows), rows)

    def test_a_closed_session_says_ending_until_a_read_no_longer_lists_it(self):
        base, token = self.server.base, self.server.token
        ftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port)
        live_clients.big_file(self.server.root)
        alice = self.held(live_clients.ftp_download(ftp_port, ALICE))
        live_clients.wait_for_sessions(base, token, [('alice', 'ftp', 1)])

        self.open_page()
        self.wait_idle('ftp')
        # The reads after the close answer the list as it was before it, until
        # the test lets them through: the session's process is still ending.
        self.driver.execute_script(HOLD_THE_LIST_AFTER_A_CLOSE)
        # The page stays loaded for the next test: its fetch is given back.
        self.addCleanup(self.driver.execute_script, 'window.fetch = window.fetchBeforeHold;')
        self.open_panel('sessions')
        self.wait(lambda: self.logins_shown() == ['alice'], 'the session is not shown')
        self.click_disconnect('alice')
        self.answer_dialog(yes=True)
        self.wait(lambda: self.driver.execute_script('return window.heldReads;') >= 2,
                  'the list was not read again while the session was ending')
        self.assertEqual([row[0] for row in self.table()], ['alice ending'])
        self.assertNotIn('was ended', self.text('sessions-status'))
        self.assertIn('Ending the session of alice', self.text('sessions-status'))
        self.assertIsNotNone(alice.wait_exit(), 'the disconnected download still runs')
        self.driver.execute_script('window.holdTheList = false;')
        self.wait(lambda: 'The session of alice from 127.0.0.1 was ended.' in self.text('sessions-status'),
                  'no word that the session ended once it left the list')
        self.assertEqual(self.table(), [])

    def reload_sessions(self):
        self.find('sessions-reload').click()
        self.wait_idle('sessions')
        return [row[0] for row in self.table()]


# Notes every request of the page ("METHOD PATH") in window.noted but the
# rate chart's readings of /metrics, which go on beside the list, and holds
# back the timers of a second or more (the Sessions panel's periodic read).
HOLD_PERIODIC_READS = """
window.noted = [];
const originalFetch = window.fetch;
window.fetch = (url, options) => {
  const path = new URL(String(url), location.href).pathname;
  if (path !== '/metrics') {
    window.noted.push(((options && options.method) || 'GET') + ' ' + path);
  }
  return originalFetch(url, options);
};
const originalSetTimeout = window.setTimeout;
window.setTimeout = (callback, delay, ...rest) =>
  delay >= 1000 ? 0 : originalSetTimeout(callback, delay, ...rest);
"""

# After the first close, the answers of GET /api/sessions are the last one
# before it while window.holdTheList stays true; window.heldReads counts them.
HOLD_THE_LIST_AFTER_A_CLOSE = """
window.holdTheList = false;
window.heldReads = 0;
let lastList = null;
let closes = 0;
const fetchBefore = window.fetch;
window.fetchBeforeHold = fetchBefore;
window.fetch = async (url, options) => {
  const path = new URL(String(url), location.href).pathname;
  const method = (options && options.method) || 'GET';
  if (method === 'GET' && path === '/api/sessions' && window.holdTheList && lastList) {
    window.heldReads += 1;
    return new Response(lastList, { status: 200, headers: { 'Content-Type': 'application/json' } });
  }
  const answer = await fetchBefore(url, options);
  if (method === 'POST' && /^\\/api\\/sessions\\/\\d+\\/close$/.test(path) && closes++ === 0) {
    window.holdTheList = true;
  } else if (method === 'GET' && path === '/api/sessions' && !window.holdTheList) {
    lastList = await answer.clone().text();
  }
  return answer;
};
"""


if __name__ == '__main__':
    main(__doc__)
