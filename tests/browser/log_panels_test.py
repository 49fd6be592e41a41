#!/usr/bin/python3
"""The Activity and Changes panels as a person searches a log, in a real
headless Chromium against `qarn-webapi serve` on a fresh device root: the
total of a filter, both pagers (first, last, a typed page number), the
period presets and the time picker, every filter of each log, the downloads
as CSV and JSON lines, and the server's words at the field of a refusal.

    log_panels_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                       --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import csv
import datetime
import io
import json
import os
import shutil
import tempfile

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import PageTest, main

NOW = datetime.datetime.now(datetime.timezone.utc)
HOSTILE = '=HYPERLINK("http://x","y")'


def stamp(when):
    return when.strftime('%Y-%m-%dT%H:%M:%S.') + '%03dZ' % (when.microsecond // 1000)


def activity_line(when, n, login, path):
    record = {'time': stamp(when), 'protocol': 'ftp' if n % 2 == 0 else 'sftp', 'login': login,
              'address': '127.0.0.2', 'port': 40000 + n, 'action': 'upload', 'path': path,
              'bytes': n, 'result': 'ok'}
    return json.dumps(record, separators=(',', ':')) + '\n'


def change_line(when, via, kind=None):
    record = {'time': stamp(when), 'via': via, 'address': '127.0.0.1' if via == 'http' else '',
              'user_agent': 'curl/8', 'api': 'passwords' if kind else 'QARN.Core.VizoVuvo.FTP',
              'version': 3, 'method': 'set', 'result': 'ok', 'changes': []}
    if kind:
        record['kind'] = kind
        record['object'] = {'login': 'alice'}
    return json.dumps(record, separators=(',', ':')) + '\n'


class LogPanelsTest(PageTest):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.downloads = tempfile.mkdtemp(prefix='qarn-downloads-')
        cls.driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                                   {'behavior': 'allow', 'downloadPath': cls.downloads})
        # Oldest first: 5 of ten days ago, 10 of three days ago, 20 within
        # the last day (but not the last hour), 30 within the last hour.
        ages = ([datetime.timedelta(days=10, minutes=n) for n in range(5)] +
                [datetime.timedelta(days=3, minutes=n) for n in range(10)] +
                [datetime.timedelta(hours=2, minutes=30 * n) for n in range(20)] +
                [datetime.timedelta(minutes=1 + n) for n in range(30)])
        ages.sort(reverse=True)
        log = os.path.join(cls.server.root, 'log')
        os.makedirs(log, exist_ok=True)
        with open(os.path.join(log, 'activity.log'), 'w', encoding='utf-8') as out:
            for n, age in enumerate(ages):
                login = (HOSTILE, 'alice', 'Alicia', 'bob')[n % 4]
                path = '/Reports/q%d.txt' % n if n % 5 == 0 else '/public/f%d' % n
                out.write(activity_line(NOW - age, n, login, path))
        with open(os.path.join(cls.server.root, 'run', 'changes.log'), 'a', encoding='utf-8') as out:
            for n in range(70):
                out.write(change_line(NOW - datetime.timedelta(minutes=70 - n),
                                      'http' if n % 2 else 'exec', 'password' if n % 7 == 0 else None))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.downloads, ignore_errors=True)
        super().tearDownClass()

    def rows(self, name):
        return self.driver.execute_script(
            'return Array.from(document.querySelectorAll(arguments[0])).map('
            '  row => Array.from(row.querySelectorAll("td")).map(cell => cell.innerText.trim()));',
            f'#{name}-rows tr')

    def shows(self, name, count, total):
        self.wait(lambda: len(self.rows(name)) == count and
                  f' of {total:,}' in self.text(f'{name}-status'),
                  f'{name}: not {count} rows of {total} ({self.text(f"{name}-status")})')

    def fresh_page(self):
        """The page loaded anew, its filters empty (the same address with
        its fragment would only move within the page)."""
        self.driver.get('about:blank')
        self.open_page()

    def retype(self, input_id, text):
        """Types over a field's text and presses Enter, as a person does."""
        field = self.find(input_id)
        field.send_keys(Keys.CONTROL, 'a')
        field.send_keys(text, Keys.ENTER)

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        self.wait(lambda: os.path.exists(path) and not any(
            f.endswith('.crdownload') for f in os.listdir(self.downloads)), f'{name} not saved')
        with open(path, encoding='utf-8', newline='') as saved:
            text = saved.read()
        os.remove(path)
        return text

    def test_10_activity_total_pagers_presets_picker_and_filters(self):
        self.fresh_page()
        self.open_panel('activity')
        self.shows('activity', 50, 65)
        # The pager above the table goes to the last page; both show it.
        self.find('activity-top-last').click()
        self.shows('activity', 15, 65)
        for prefix in ('activity-top', 'activity'):
            self.assertEqual(self.find(f'{prefix}-page').get_attribute('value'), '2')
            self.assertEqual(self.text(f'{prefix}-pages'), '2')
            self.assertTrue(self.find(f'{prefix}-older').get_attribute('disabled'))
            self.assertTrue(self.find(f'{prefix}-last').get_attribute('disabled'))
            self.assertIsNone(self.find(f'{prefix}-first').get_attribute('disabled'))
        self.assertIn('Records 51 to 65 of 65', self.text('activity-status'))
        # A page number typed below, out of range, is taken as the nearest page.
        self.retype('activity-page', '9')
        self.assertEqual(self.find('activity-page').get_attribute('value'), '2')
        self.retype('activity-page', '1')
        self.shows('activity', 50, 65)
        self.assertTrue(self.find('activity-top-newer').get_attribute('disabled'))

        for label, count in (('Last hour', 30), ('Last day', 50), ('Last week', 60)):
            self.driver.find_element(
                'xpath', f'//form[@id="activity-form"]//button[text()="{label}"]').click()
            self.shows('activity', min(count, 50), count)
            self.assertRegex(self.text('activity-status'), r'from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC')
            # The picker shows the preset's time too.
            self.assertEqual(self.find('activity-since-pick').get_attribute('value')[:16],
                             self.find('activity-since').get_attribute('value')[:16])

        # A time picked (here set as a person's pick would) writes the field.
        picked = (NOW - datetime.timedelta(days=4)).strftime('%Y-%m-%dT%H:%M:%S')
        self.driver.execute_script(
            'const pick = document.getElementById("activity-since-pick");'
            'pick.value = arguments[0]; pick.dispatchEvent(new Event("change"));', picked)
        self.assertEqual(self.find('activity-since').get_attribute('value'), picked)
        self.find('activity-apply').click()
        self.shows('activity', 50, 60)
        self.type_into('activity-since', '')
        self.find('activity-since').send_keys(Keys.ENTER)
        self.shows('activity', 50, 65)

        # The part of a login in either case, then also a part of the path.
        self.type_into('activity-login_contains', 'ALIC')
        self.find('activity-apply').click()
        self.shows('activity', 32, 32)
        self.assertEqual({row[2] for row in self.rows('activity')}, {'alice', 'Alicia'})
        self.type_into('activity-path_contains', 'reports')
        self.find('activity-apply').click()
        self.shows('activity', 6, 6)
        self.assertTrue(all('/Reports/' in row[5] for row in self.rows('activity')))
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('activity-filters')

    def test_20_activity_downloads_what_the_filter_shows(self):
        self.fresh_page()
        self.open_panel('activity')
        Select(self.find('activity-protocol')).select_by_value('ftp')
        self.find('activity-apply').click()
        self.shows('activity', 33, 33)
        self.find('activity-csv').click()
        rows = list(csv.reader(io.StringIO(self.downloaded('activity.csv'))))
        self.assertEqual(rows[0][:3], ['time', 'protocol', 'login'])
        self.assertEqual(len(rows), 34)
        self.assertEqual({row[1] for row in rows[1:]}, {'ftp'})
        # A login that a spreadsheet would run as a formula comes disarmed.
        self.assertIn("'" + HOSTILE, {row[2] for row in rows[1:]})
        self.assertFalse(any(row[2].startswith('=') for row in rows[1:]))
        self.find('activity-jsonl').click()
        lines = self.downloaded('activity.jsonl').splitlines()
        self.assertEqual([json.loads(line)['time'] for line in lines], [row[0] for row in rows[1:]])

        # A refused filter: the server's words at its field, no file.
        self.type_into('activity-since', 'yesterday')
        self.find('activity-csv').click()
        self.wait(lambda: '(code 4220)' in self.text('activity-alert'), 'refusal not shown')
        self.assertIn('UTC time', self.text('activity-since-error'))
        self.assertEqual(self.find('activity-since').get_attribute('aria-invalid'), 'true')
        self.assertEqual(os.listdir(self.downloads), [])
        self.type_into('activity-since', '')
        self.assertEqual(self.text('activity-alert'), '')

    def test_30_changes_filters_total_pagers_and_download(self):
        self.fresh_page()
        self.open_panel('changes')
        self.shows('changes', 50, 70)
        self.find('changes-top-last').click()
        self.shows('changes', 20, 70)
        self.find('changes-first').click()
        self.shows('changes', 50, 70)
        # The period: a preset, and a refused time at its field.
        self.driver.find_element(
            'xpath', '//form[@id="changes-form"]//button[text()="Last hour"]').click()
        self.shows('changes', 50, 59)
        self.type_into('changes-since', 'yesterday')
        self.find('changes-apply').click()
        self.wait(lambda: '(code 4220)' in self.text('changes-alert'), 'refusal not shown')
        self.assertIn('UTC time', self.text('changes-since-error'))
        self.assertEqual(self.rows('changes'), [])
        self.type_into('changes-since', '')
        self.find('changes-apply').click()
        self.shows('changes', 50, 70)
        self.type_into('changes-kind', 'password')
        self.find('changes-apply').click()
        self.shows('changes', 10, 10)
        Select(self.find('changes-via')).select_by_value('http')
        self.find('changes-apply').click()
        self.shows('changes', 5, 5)
        self.assertTrue(all('HTTP from 127.0.0.1' in row[1] for row in self.rows('changes')))
        self.type_into('changes-kind', 'settings')
        self.type_into('changes-api', 'QARN.Core.VizoVuvo.FTP')
        self.type_into('changes-method', 'set')
        self.type_into('changes-address', '127.0.0.1')
        Select(self.find('changes-result')).select_by_visible_text('ok')
        self.find('changes-apply').click()
        self.shows('changes', 30, 30)
        self.find('changes-jsonl').click()
        records = [json.loads(line) for line in self.downloaded('changes.jsonl').splitlines()]
        self.assertEqual(len(records), 30)
        self.assertTrue(all(r['via'] == 'http' and 'kind' not in r for r in records))
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('changes-filters')


if __name__ == '__main__':
    main(__doc__)
