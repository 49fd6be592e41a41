#!/usr/bin/python3
"""The admin page's Certificate panel in a real headless Chromium against
`qarn-webapi serve`: an import of pasted PEM and one from two files show
the device's details, a certificate near its end is warned of on the panel
and in the FTP status line, a refused import says why and changes nothing,
and a reset asks first.

    certificate_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                        --web-dir web --screenshots BUILD/screenshots [unittest options]
"""
import json
import os
import subprocess
import urllib.request

from browser_support import PageTest, main

NAME = 'nas.test'


def openssl(*words):
    subprocess.run(['openssl', *words], check=True, capture_output=True, timeout=30)


class CertificatePanelTest(PageTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = cls.server.dir
        cls.ca_key = os.path.join(folder, 'ca.key')
        cls.ca = os.path.join(folder, 'ca.crt')
        openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                '-keyout', cls.ca_key, '-out', cls.ca, '-subj', '/CN=Page Test CA', '-days', '400',
                '-addext', 'basicConstraints=critical,CA:TRUE',
                '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
        with open(os.path.join(folder, 'leaf.ext'), 'w', encoding='ascii') as ext:
            ext.write(f'basicConstraints=CA:FALSE\nsubjectAltName=DNS:{NAME}\n'
                      'extendedKeyUsage=serverAuth\n')

    def leaf(self, serial, days):
        """Chain and key files of a leaf for NAME that ends in `days` days."""
        base = os.path.join(self.server.dir, f'leaf-{serial}')
        openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                '-keyout', base + '.key', '-out', base + '.csr', '-subj', f'/CN={NAME}')
        openssl('x509', '-req', '-in', base + '.csr', '-CA', self.ca, '-CAkey', self.ca_key,
                '-set_serial', f'0x{serial}', '-days', str(days),
                '-extfile', os.path.join(self.server.dir, 'leaf.ext'), '-out', base + '.crt')
        with open(base + '.chain', 'w', encoding='ascii') as chain:
            for part in (base + '.crt', self.ca):
                with open(part, encoding='ascii') as text:
                    chain.write(text.read())
        return base + '.chain', base + '.key'

    def shown(self):
        request = urllib.request.Request(f'{self.server.base}/api/certificate',
                                         headers={'Authorization': f'Bearer {self.server.token}'})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)['data']

    def detail(self, label):
        return self.driver.execute_script(
            'return [...document.querySelectorAll("#certificate-details dd")]'
            '.find(d => d.dataset.field === arguments[0])?.textContent ?? null;', label)

    def paste(self, input_id, path):
        with open(path, encoding='ascii') as text:
            # Set as a paste would, without typing thousands of keys.
            self.driver.execute_script(
                'const f = document.getElementById(arguments[0]); f.value = arguments[1];'
                'f.dispatchEvent(new Event("input", {bubbles: true}));', input_id, text.read())

    def device_file(self):
        return os.path.join(self.server.root, 'etc', 'tls', 'device.pem')

    def stored(self):
        with open(self.device_file(), 'rb') as stored:
            return stored.read()

    def test_80_a_pasted_pair_is_imported_and_shown(self):
        self.open_page()
        self.open_panel('certificate')
        self.assertIn('None imported', self.detail('Source'))
        chain, key = self.leaf('C0FFEE01', 200)
        self.paste('certificate-chain', chain)
        self.paste('certificate-key', key)
        self.find('certificate-import').click()
        self.wait(lambda: 'imported' in self.text('certificate-notice'), 'no confirmation')
        data = self.shown()
        self.assertTrue(data['imported'])
        self.assertEqual(self.detail('Subject'), f'CN={NAME}')
        self.assertEqual(self.detail('Names'), ', '.join(data['subject_alt_names']))
        self.assertEqual(self.detail('Serial'), data['serial'])
        self.assertIn('Page Test CA', self.detail('Issuer'))
        self.assertEqual(self.detail('SHA-256 fingerprint'), data['sha256_fingerprint'])
        self.assertEqual(self.detail('Services'), 'FTPS, HTTPS')
        self.assertEqual(self.detail('Self-signed'), 'No')
        self.assertEqual(self.detail('Trusted by this system'), 'No')
        self.assertIn('EC', self.detail('Key'))
        # The page's one time format, with its zone.
        self.assertRegex(self.detail('Valid until'), r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$')
        self.assertFalse(self.find('certificate-expiry').is_displayed())
        self.assertEqual(self.find('certificate-key').get_attribute('value'), '')
        self.assertEqual(self.axe_violations(), [])
        self.screenshot('certificate')

    def test_81_files_import_and_the_end_near_is_warned_of(self):
        self.open_page()
        self.open_panel('certificate')
        chain, key = self.leaf('C0FFEE02', 10)
        self.find('certificate-chain-file').send_keys(chain)
        self.find('certificate-key-file').send_keys(key)
        self.wait(lambda: 'PRIVATE KEY' in self.find('certificate-key').get_attribute('value'),
                  'the key file was not read')
        self.find('certificate-import').click()
        self.wait(lambda: 'imported' in self.text('certificate-notice'), 'no confirmation')
        self.assertTrue(self.shown()['serial'].replace(':', '').upper().endswith('C0FFEE02'))
        self.wait(lambda: self.find('certificate-expiry').is_displayed(), 'no expiry warning')
        self.assertRegex(self.text('certificate-expiry'), r'expires in (9|10) days')
        # The FTP panel's status line says so too (from GET /api/status).
        self.open_panel('ftp')
        self.wait(lambda: 'certificate expires in' in self.text('ftp-state'),
                  'the status line does not warn')

    def test_82_a_refused_import_says_why_and_changes_nothing(self):
        self.open_page()
        self.open_panel('certificate')
        before = self.stored()
        _, other_key = self.leaf('C0FFEE03', 200)
        chain, _ = self.leaf('C0FFEE04', 200)
        self.paste('certificate-chain', chain)
        self.paste('certificate-key', other_key)
        self.find('certificate-import').click()
        self.wait(lambda: 'Not imported' in self.text('certificate-alert'), 'no refusal')
        self.assertIn('code 4227', self.text('certificate-alert'))
        self.assertEqual(self.stored(), before)
        # Nothing given: said at the fields, nothing sent.
        self.paste('certificate-chain', os.devnull)
        self.paste('certificate-key', os.devnull)
        self.find('certificate-import').click()
        self.wait(lambda: self.text('certificate-chain-error') != '', 'no field error')
        self.assertEqual(self.find('certificate-key').get_attribute('aria-invalid'), 'true')

    def test_83_reset_asks_first(self):
        self.open_page()
        self.open_panel('certificate')
        self.assertTrue(os.path.exists(self.device_file()))
        self.find('certificate-reset').click()
        self.assertIn('Reset', self.answer_dialog_if_shown(yes=False))
        self.assertTrue(os.path.exists(self.device_file()))
        self.assertTrue(self.shown()['imported'])
        self.find('certificate-reset').click()
        self.answer_dialog_if_shown(yes=True)
        self.wait(lambda: 'reset' in self.text('certificate-notice'), 'no confirmation')
        self.assertFalse(os.path.exists(self.device_file()))
        self.assertIn('None imported', self.detail('Source'))
        self.assertFalse(self.find('certificate-expiry').is_displayed())


if __name__ == '__main__':
    main(__doc__)
