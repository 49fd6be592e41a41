#!/usr/bin/python3
"""The lists that keep themselves up to date (Activity, Bans), the Sessions
panel's transfer rate and the status line's readiness, in a real headless
Chromium against `qarn-webapi serve` on a fresh device root.

    lists_update_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                         --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os
import time

from browser_support import PageTest, main

def activity_line(n, login):
    record = {'time': '2026-12-26T03:00:%02d.000Z' % n, 'protocol': 'ftp', 'login': login,
              'address': '127.0.0.2', 'port': 41000 + n, 'action': 'upload',
              'path': '/public/g%d' % n, 'bytes': n, 'result': 'ok'}
    return json.dumps(record, separators=(',', ':')) + '\n'


class ListsUpdateTest(PageTest):

    def setUp(self):
        for folder in ('log', 'live/defence', 'live/ftpd'):
            os.makedirs(os.path.join(self.server.root, folder), exist_ok=True)

    def device_file(self, *parts):
        return os.path.join(self.server.root, *parts)

    def append(self, path, text):
        with open(path, 'a', encoding='utf-8') as out:
            out.write(text)

    def replace(self, path, text):
        with open(path + '.new', 'w', encoding='utf-8') as out:
            out.write(text)
        os.replace(path + '.new', path)

    def cells(self, rows_id):
        return self.driver.execute_script(
            'return Array.from(document.querySelectorAll(arguments[0])).map('
            '  row => Array.from(row.querySelectorAll("td")).map(cell => cell.innerText.trim()));',
            f'#{rows_id} tr')

    def poll_ms(self):
        return self.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'import("/ui/live_table.js").then(m => done(m.POLL_MS));')

    def requests_since(self, since_ms):
        """The page's requests to the host started after `since_ms` (the
        document's clock): their paths."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            "  .filter(e => e.startTime > arguments[0] && /\\/(api|metrics|readyz)/.test(e.name))"
            "  .map(e => new URL(e.name).pathname);", since_ms)

    def test_10_activity_and_bans_show_new_entries_without_a_click(self):
        log = self.device_file('log', 'activity.log')
        self.append(log, activity_line(1, 'alice'))
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('activity')
        self.wait(lambda: [row[2] for row in self.cells('activity-rows')] == ['alice'], 'first record not shown')
        self.append(log, activity_line(2, 'bob'))
        self.wait(lambda: [row[2] for row in self.cells('activity-rows')] == ['bob', 'alice'],
                  'a new record did not appear by itself')

        self.open_panel('defence')
        self.wait(lambda: 'No address is banned.' in self.text('defence-bans-status'), 'bans not read')
        now = int(time.time() * 1000)
        self.replace(self.device_file('live', 'defence', 'bans'), f'127.0.0.9|{now}|{now + 600000}|5|sftp\n')
        self.wait(lambda: [row[0] for row in self.cells('defence-bans-body')] == ['127.0.0.9'],
                  'a new ban did not appear by itself')

    def test_20_an_unchanged_list_is_asked_with_its_tag_and_not_redrawn(self):
        self.append(self.device_file('log', 'activity.log'), activity_line(3, 'carol'))
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('activity')
        self.wait(lambda: self.cells('activity-rows') != [], 'records not shown')
        # A mark on the first row goes with a redraw.
        self.driver.execute_script("document.querySelector('#activity-rows tr').dataset.mark = 'kept';")
        start = self.driver.execute_script('return performance.now();')
        self.wait(lambda: self.requests_since(start).count('/api/activity') >= 2, 'the list was not asked again')
        self.assertEqual(self.driver.execute_script(
            "return document.querySelector('#activity-rows tr').dataset.mark;"), 'kept')

    def test_30_a_hidden_tab_makes_no_requests(self):
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        every = self.poll_ms()
        start = self.driver.execute_script('return performance.now();')
        self.wait(lambda: {'/api/sessions', '/metrics'} <= set(self.requests_since(start)),
                  'the shown panel does not ask by itself')
        self.driver.execute_script(
            "window.seen = [];"
            "window.addEventListener('visibilitychange', () => window.seen.push("
            "  [document.visibilityState, performance.now()]), true);")
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window('tab')
        try:
            # Two of the page's own intervals pass in the other tab.
            time.sleep(2 * every / 1000 + 0.5)
        finally:
            self.driver.close()
            self.driver.switch_to.window(page)
        seen = self.driver.execute_script('return window.seen;')
        self.assertGreaterEqual(len(seen), 1, 'the page was never hidden')
        self.assertEqual(seen[0][0], 'hidden')
        hidden_at = seen[0][1]
        self.wait(lambda: len(self.driver.execute_script('return window.seen;')) >= 2, 'never shown again')
        shown_at = self.driver.execute_script('return window.seen;')[1][1]
        self.assertGreater(shown_at - hidden_at, 2 * every)
        asked_while_hidden = self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            "  .filter(e => e.startTime > arguments[0] && e.startTime < arguments[1]).map(e => e.name);",
            hidden_at + 1, shown_at)
        self.assertEqual(asked_while_hidden, [])
        # Shown again, it asks at once rather than a whole interval later.
        self.wait(lambda: '/api/sessions' in self.requests_since(shown_at), 'not asked again when shown')

    def test_40_the_transfer_rate_fits_a_phone_and_passes_axe(self):
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        # Without live mode there is nothing to count, and the panel says so.
        self.wait(lambda: 'live mode is off' in self.text('sessions-rate-summary'), 'no reading')
        for width, height in ((360, 740), (390, 844)):
            self.driver.set_window_size(width, height)
            try:
                with self.subTest(width=width):
                    self.wait(lambda: self.driver.execute_script('return window.innerWidth;') <= width,
                              'window not resized')
                    self.assertLessEqual(
                        self.driver.execute_script('return document.documentElement.scrollWidth;'),
                        self.driver.execute_script('return window.innerWidth;'))
                    card = self.driver.execute_script(
                        "const r = document.getElementById('sessions-rate').getBoundingClientRect();"
                        "return [r.left, r.right];")
                    self.assertGreaterEqual(card[0], 0)
                    self.assertLessEqual(card[1], self.driver.execute_script('return window.innerWidth;'))
            finally:
                self.driver.set_window_size(1100, 1300)

        for scheme in ('light', 'dark'):
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                        {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
            try:
                with self.subTest(scheme=scheme):
                    self.assertEqual(self.axe_violations(), [])
            finally:
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})

    def test_50_the_status_line_says_why_the_host_is_not_ready(self):
        policy = self.device_file('etc', 'defence.conf')
        self.open_page()
        self.open_panel('ftp')
        self.wait(lambda: 'FTP is' in self.text('ftp-state'), 'no status line')
        self.assertNotIn('not ready', self.text('ftp-state'))
        kept = open(policy, encoding='utf-8').read() if os.path.exists(policy) else None
        try:
            self.replace(policy, 'max_failures="many"\n')
            self.reload_panel('ftp')
            self.wait(lambda: 'The host is not ready' in self.text('ftp-state'), 'not ready not said')
            self.assertIn('the stores: the defence policy', self.text('ftp-state'))
            self.open_panel('sftp')
            self.wait(lambda: 'The host is not ready' in self.text('sftp-state'), 'not said on SFTP')
        finally:
            if kept is None:
                os.remove(policy)
            else:
                self.replace(policy, kept)
        self.reload_panel('sftp')
        self.wait(lambda: 'not ready' not in self.text('sftp-state') and 'running' in self.text('sftp-state')
                  or 'not running' in self.text('sftp-state'), 'the notice stayed after the mend')
        self.assertNotIn('not ready', self.text('sftp-state'))


if __name__ == '__main__':
    main(__doc__)
