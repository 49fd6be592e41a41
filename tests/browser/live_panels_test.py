#!/usr/bin/python3
"""The Sessions, Activity and Changes panels in a real headless Chromium
against `qarn-webapi serve` on a fresh device root: what they show of the
logs the host keeps, filters and paging, keyboard, and axe in both themes.

    live_panels_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                        --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os
import re

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import PageTest, main

SFTP = 'QARN.Core.VizoVuvo.FTP.SFTP'
CHROOT = 'QARN.Core.VizoVuvo.FTP.ChrootUser'


def activity_line(n, login, protocol, action='upload'):
    record = {'time': '2026-12-26T02:%02d:%02d.000Z' % (n // 60, n % 60), 'protocol': protocol,
              'login': login, 'address': '127.0.0.2', 'port': 40000 + n, 'action': action,
              'path': '/public/f%d' % n, 'bytes': n, 'result': 'ok'}
    return json.dumps(record, separators=(',', ':')) + '\n'


class LivePanelsTest(PageTest):

    def table(self, name):
        # Read in one script: the panel redraws its rows while a wait polls,
        # and rows found one call before their cells would be stale.
        return self.driver.execute_script(
            'return Array.from(document.querySelectorAll(arguments[0])).map('
            '  row => Array.from(row.querySelectorAll("td")).map(cell => cell.innerText.trim()));',
            f'#{name}-rows tr')

    def test_00_sessions_without_daemons_say_so(self):
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        self.wait(lambda: 'FTP 0' in self.text('sessions-counts'), 'no counts shown')
        self.assertTrue(self.find('sessions-empty').is_displayed())
        self.assertEqual(self.table('sessions'), [])

    def test_10_activity_pages_and_filters(self):
        log = os.path.join(self.server.root, 'log')
        os.makedirs(log, exist_ok=True)
        with open(os.path.join(log, 'activity.log'), 'a', encoding='utf-8') as out:
            for n in range(120):
                out.write(activity_line(n, 'alice' if n % 2 else 'bob', 'sftp' if n % 3 else 'ftp'))
            # A name that tries to draw markup stays text.
            out.write(activity_line(120, '<b>mallory</b>', 'ftps', 'login'))
        self.open_panel('activity')
        self.wait(lambda: len(self.table('activity')) == 50, 'first page not shown')
        first = self.table('activity')[0]
        self.assertEqual(first[2], '<b>mallory</b>')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#activity-rows b'), [])
        self.assertTrue(self.find('activity-newer').get_attribute('disabled'))
        self.find('activity-older').click()
        self.wait(lambda: self.table('activity')[0][5] == '/public/f70', 'second page not shown')
        self.find('activity-older').click()
        self.wait(lambda: len(self.table('activity')) == 21, 'last page not shown')
        self.assertTrue(self.find('activity-older').get_attribute('disabled'))

        self.type_into('activity-login', 'alice')
        Select(self.find('activity-protocol')).select_by_value('ftp')
        self.find('activity-login').send_keys(Keys.ENTER)
        self.wait(lambda: self.table('activity') and all(
            row[2] == 'alice' and row[1] == 'FTP' for row in self.table('activity')), 'filter not applied')
        self.assertEqual(len(self.table('activity')), 20)

        self.type_into('activity-since', 'yesterday')
        self.find('activity-apply').click()
        self.wait(lambda: '(code 4220)' in self.text('activity-alert'), 'bad time not reported')
        self.type_into('activity-since', '')
        self.find('activity-apply').click()
        self.wait(lambda: self.text('activity-alert') == '', 'alert not cleared')
        self.screenshot('activity')

    def test_20_changes_show_who_and_before_and_after(self):
        self.server.api(SFTP, 1, 'get')  # the state before, as the page would have read it
        self.server.api(SFTP, 1, 'set', {'enable': False, 'portnum': 2222})
        self.open_panel('changes')
        self.wait(lambda: self.table('changes'), 'no change shown')
        row = self.table('changes')[0]
        self.assertIn('HTTP from 127.0.0.1', row[1])
        self.assertIn(SFTP + ' 1 set', row[2])
        self.assertEqual(row[3], 'ok')
        # Each field by the words its form uses, before beside after.
        self.assertIn('Port: 22 → 2222', row[4])
        self.screenshot('changes')

    def test_25_changes_show_the_items_a_list_gained_and_lost(self):
        alice = {'type': 'user', 'name': 'alice', 'path': '/public'}
        admin = {'type': 'user', 'name': 'admin', 'path': '/homes'}
        self.server.api(CHROOT, 2, 'load')
        self.server.api(CHROOT, 2, 'save', {'rules': [alice]})
        self.server.api(CHROOT, 2, 'save', {'rules': [admin]})
        with open(os.path.join(self.server.root, 'run', 'changes.log'), encoding='utf-8') as log:
            records = [json.loads(line) for line in log if line.strip()]
        (last_rules,) = [c for c in records[-1]['changes'] if c.get('field') == 'rules']
        (first_rules,) = [c for c in records[-2]['changes'] if c.get('field') == 'rules']
        self.assertEqual([r['name'] for r in last_rules['added']], ['admin'])
        self.assertEqual([r['name'] for r in last_rules['removed']], ['alice'])

        self.open_page()
        self.open_panel('changes')
        self.wait(lambda: len(self.table('changes')) >= 2 and CHROOT in self.table('changes')[1][2],
                  'the chroot saves are not shown')
        shown = re.compile(r'^Rules: removed (.*); added (.*)$')

        def items(rules):
            return '; '.join(f"{r['type']} {r['name']}: {r['path']}" for r in rules) or 'none'
        # Newest first: the save that swapped alice for admin, then the one
        # that added alice to no rules.
        for row, expected in zip(self.table('changes')[:2], (last_rules, first_rules)):
            lines = [line for line in row[4].split('\n') if line.startswith('Rules:')]
            self.assertEqual(len(lines), 1, row)
            parts = shown.match(lines[0])
            self.assertIsNotNone(parts, lines[0])
            self.assertEqual(parts.group(1), items(expected['removed']), lines[0])
            self.assertEqual(parts.group(2), items(expected['added']), lines[0])
        self.server.api(CHROOT, 2, 'save', {'rules': []})

    def test_30_the_tabs_reach_the_new_panels_by_keyboard(self):
        self.open_panel('chroot')
        # Tab leads from the settings tabs to the activity tabs.
        self.find('tab-chroot').send_keys(Keys.TAB)
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'tab-sessions')
        self.driver.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda: self.find('panel-activity').is_displayed(), 'arrow key did not reach Activity')
        self.driver.switch_to.active_element.send_keys(Keys.END)
        self.wait(lambda: self.find('panel-changes').is_displayed(), 'End did not reach Changes')

    def test_40_axe_finds_nothing_in_either_theme(self):
        for scheme in ('light', 'dark'):
            self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                                        {'features': [{'name': 'prefers-color-scheme', 'value': scheme}]})
            try:
                for panel in ('sessions', 'activity', 'changes'):
                    with self.subTest(panel=panel, scheme=scheme):
                        self.open_panel(panel)
                        self.assertEqual(self.axe_violations(), [])
            finally:
                self.driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': []})


if __name__ == '__main__':
    main(__doc__)
