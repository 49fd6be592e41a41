#!/usr/bin/python3
"""The admin page's Defence panel in a real headless Chromium against
`qarn-webapi serve` (not in live mode): the policy form reads, refuses
what the device would refuse before sending, saves what it holds, and the
ban list shows the device's bans with "Lift" for each.

    defence_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                    --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os
import time
import urllib.request

from selenium.webdriver.common.by import By

from browser_support import PageTest, main


class DefencePanelTest(PageTest):
    def policy(self):
        request = urllib.request.Request(f'{self.server.base}/api/defence',
                                         headers={'Authorization': f'Bearer {self.server.token}'})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)['data']

    def write_bans(self, lines):
        folder = os.path.join(self.server.root, 'live', 'defence')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'bans'), 'w', encoding='utf-8') as bans:
            bans.write(''.join(line + '\n' for line in lines))

    def test_70_the_policy_form_shows_the_defaults_and_passes_axe(self):
        self.open_page()
        self.open_panel('defence')
        self.assertTrue(self.find('defence-enabled').is_selected())
        self.assertEqual(self.find('defence-max-failures').get_attribute('value'), '5')
        self.assertEqual(self.find('defence-window').get_attribute('value'), '600')
        self.assertEqual(self.find('defence-max-startups').get_attribute('value'), '10:30:100')
        self.assertIn('No address is banned', self.text('defence-bans-status'))
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('defence')

    def test_71_bad_values_are_shown_beside_their_field_and_nothing_is_sent(self):
        self.open_page()
        self.open_panel('defence')
        self.type_into('defence-window', 0)
        self.type_into('defence-allow', '10.0.0.0/8 0.0.0.0/0')
        self.find('defence-save').click()
        self.wait(lambda: 'Not saved' in self.text('defence-alert'), 'no refusal shown')
        self.assertIn('Window', self.text('defence-window-error'))
        self.assertIn('every address', self.text('defence-allow-error'))
        self.assertFalse(os.path.exists(os.path.join(self.server.root, 'etc', 'defence.conf')))
        self.reload_panel('defence')

    def test_72_save_stores_what_the_form_holds(self):
        self.open_page()
        self.open_panel('defence')
        self.type_into('defence-max-failures', 3)
        self.type_into('defence-allow', '192.0.2.0/24  2001:db8::/32')
        self.type_into('defence-per-source', 4)
        self.save('defence')
        self.wait(lambda: 'saved' in self.text('defence-notice'), 'no confirmation of the save')
        policy = self.policy()
        self.assertEqual(policy['max_failures'], 3)
        self.assertEqual(policy['allow'], ['192.0.2.0/24', '2001:db8::/32'])
        self.assertEqual(policy['per_source_max_startups'], 4)
        self.assertEqual(self.server.store('defence.conf')['max_failures'], '3')

    def test_73_the_ban_list_lifts_one_ban(self):
        now = int(time.time() * 1000)
        self.write_bans([f'127.0.0.2|{now - 5000}|{now + 600000}|5|ftp',
                         f'2001:db8::9|{now - 4000}|{now + 600000}|6|sftp'])
        self.open_page()
        self.open_panel('defence')
        self.find('defence-bans-refresh').click()
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#defence-bans-body tr')) == 2,
                  'the bans are not listed')
        self.assertIn('2 banned', self.text('defence-bans-status'))
        first = self.driver.find_elements(By.CSS_SELECTOR, '#defence-bans-body tr')[0]
        self.assertIn('127.0.0.2', first.text)
        self.assertIn('FTP', first.text)
        self.assertEqual(self.axe_violations(), [])
        first.find_element(By.TAG_NAME, 'button').click()
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, '#defence-bans-body tr')) == 1,
                  'the lifted ban is still listed')
        self.assertIn('lifted', self.text('defence-notice'))
        with open(os.path.join(self.server.root, 'live', 'defence', 'bans'), encoding='utf-8') as bans:
            self.assertNotIn('127.0.0.2', bans.read())


if __name__ == '__main__':
    main(__doc__)
