#!/usr/bin/python3
"""Refusals in the server's own words at the field they name, in a real
headless Chromium against `qarn-webapi serve` on a fresh device root: a
refused activity filter and a refused allow list show the host's message
beside their field, the rows of the last good answer go, and the notice
goes once the field is mended; the Defence panel marks unsaved edits.

    server_words_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                         --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os

from selenium.webdriver.common.by import By

from browser_support import PageTest, main


class ServerWordsTest(PageTest):

    def rows(self, name):
        return self.driver.execute_script(
            'return document.querySelectorAll(arguments[0]).length;', f'#{name} tr')

    def test_10_a_refused_activity_filter_is_named_at_its_field_and_goes_when_mended(self):
        log = os.path.join(self.server.root, 'log')
        os.makedirs(log, exist_ok=True)
        with open(os.path.join(log, 'activity.log'), 'a', encoding='utf-8') as out:
            for n in range(3):
                out.write(json.dumps({'time': '2026-12-26T02:03:0%d.000Z' % n, 'protocol': 'ftp',
                                      'login': 'alice', 'address': '127.0.0.2', 'port': 40000,
                                      'action': 'upload', 'path': '/public/f%d' % n, 'bytes': n,
                                      'result': 'ok'}) + '\n')
        self.open_page()
        self.open_panel('activity')
        self.wait(lambda: self.rows('activity-rows') == 3, 'the records are not shown')
        for field, typed in (('since', 'yesterday'), ('until', '2026-12-26 02')):
            with self.subTest(field=field):
                self.type_into(f'activity-{field}', typed)
                self.find('activity-apply').click()
                self.wait(lambda: '(code 4220)' in self.text(f'activity-{field}-error'),
                          'the refusal is not shown at its field')
                self.assertIn(f'{field} must be a UTC time', self.text(f'activity-{field}-error'))
                self.assertEqual(self.find(f'activity-{field}').get_attribute('aria-invalid'), 'true')
                self.assertIn('(code 4220)', self.text('activity-alert'))
                # The rows of the last good answer are not left as if they answered this.
                self.assertEqual(self.rows('activity-rows'), 0)
                self.assertIn('last read failed', self.text('activity-empty'))
                self.assertEqual(self.axe_violations(), [])
                # Mended: the notice goes at once, and the next answer is shown.
                self.type_into(f'activity-{field}', '2026-12-26')
                self.assertEqual(self.text(f'activity-{field}-error'), '')
                self.assertEqual(self.text('activity-alert'), '')
                self.assertIsNone(self.find(f'activity-{field}').get_attribute('aria-invalid'))
                self.find('activity-apply').click()
                self.wait(lambda: self.rows('activity-rows') == 3, 'the mended filter shows no records')
                self.type_into(f'activity-{field}', '')

    def test_20_a_refused_allow_list_shows_the_servers_words_at_the_field(self):
        self.open_page()
        self.open_panel('defence')
        # The page cannot tell that 10.0.0.1/8 has host bits; the device can.
        self.type_into('defence-allow', '192.0.2.0/24 10.0.0.1/8')
        self.save('defence')
        self.wait(lambda: '(code 4225)' in self.text('defence-allow-error'), 'no refusal at the field')
        self.assertIn('"10.0.0.1/8" has bits set beyond its prefix', self.text('defence-allow-error'))
        self.assertIn('The server says', self.text('defence-allow-error'))
        self.assertIn('Not saved', self.text('defence-alert'))
        self.assertEqual(self.driver.switch_to.active_element.get_attribute('id'), 'defence-allow')
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('defence-allow-refused')
        # Mending the field takes the notice away; the save then goes through.
        self.type_into('defence-allow', '192.0.2.0/24 10.0.0.0/8')
        self.assertEqual(self.text('defence-allow-error'), '')
        self.assertEqual(self.text('defence-alert'), '')
        self.save('defence')
        self.wait(lambda: 'saved' in self.text('defence-notice'), 'the mended list is not saved')
        self.assertEqual(self.server.store('defence.conf')['allow'], '192.0.2.0/24 10.0.0.0/8')

    def test_30_the_defence_panel_marks_unsaved_edits(self):
        self.open_page()
        self.open_panel('defence')
        self.assertFalse(self.find('defence-dirty').is_displayed())
        self.assertFalse(self.find('tab-defence-dirty').is_displayed())
        self.type_into('defence-ban-time', 1200)
        self.assertTrue(self.find('defence-dirty').is_displayed())
        self.assertTrue(self.find('tab-defence-dirty').is_displayed())
        self.assertIn('unsaved changes', self.find('tab-defence').get_attribute('textContent'))
        # Kept over a tab switch, gone once saved.
        self.open_panel('ftp')
        self.find('tab-defence').click()
        self.assertEqual(self.find('defence-ban-time').get_attribute('value'), '1200')
        self.save('defence')
        self.wait(lambda: not self.find('defence-dirty').is_displayed(), 'the mark stays after the save')
        self.assertFalse(self.find('tab-defence-dirty').is_displayed())
        self.assertEqual(self.server.store('defence.conf')['ban_time'], '1200')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#panel-defence [aria-invalid="true"]'), [])


if __name__ == '__main__':
    main(__doc__)
