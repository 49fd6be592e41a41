#!/usr/bin/python3
"""What the admin page's browser tests share: `qarn-webapi serve` on a fresh
device root, a headless Chromium, the helpers that drive the page, axe-core
and the command line of each test file.

A test file defines a PageTest subclass and calls main(__doc__).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from serve_start import start_serve, wait_for_start_line  # noqa: E402

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = '/usr/bin/chromium'
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'node_modules', 'axe-core', 'axe.min.js')
CHROMEDRIVER = '/usr/bin/chromedriver'
START_LINE = re.compile(r'http://[^ ]+#token=[0-9a-f]{64}')
WAIT = 10

OPTIONS = None  # the parsed command line


class Server:
    """`qarn-webapi serve` on 127.0.0.1:0 in a fresh device root; with
    `live`, with the real daemons (`--live`)."""

    def __init__(self, host, module, web_dir, live=False):
        self.dir = tempfile.mkdtemp(prefix='qarn-page-')
        self.root = os.path.join(self.dir, 'device')
        self.log_path = os.path.join(self.dir, 'serve.log')
        self.log = open(self.log_path, 'wb')
        self.process = start_serve(host, module, web_dir, self.root,
                                   os.path.join(self.dir, 'token'), self.log, live=live)
        self.url = wait_for_start_line(self.process, START_LINE, self.server_log).group(0)
        self.base, self.token = self.url.split('#token=')
        self.base = self.base.rstrip('/')

    def server_log(self):
        self.log.flush()
        with open(self.log_path, encoding='utf-8', errors='replace') as log:
            return log.read()

    def api(self, api, version, method, params=None):
        request = urllib.request.Request(
            f'{self.base}/api/{api}/{version}/{method}', method='POST',
            data=json.dumps(params or {}).encode(),
            headers={'Authorization': f'Bearer {self.token}', 'Content-Type': 'application/json'})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            envelope = json.load(answer)
        if not envelope.get('success'):
            raise AssertionError(f'{api} {method} failed: {envelope}')
        return envelope['data']

    def store(self, name):
        """The key="value" lines of a store file under the device root."""
        values = {}
        with open(os.path.join(self.root, 'etc', name), encoding='utf-8') as store:
            for line in store:
                key, _, value = line.rstrip('\n').partition('=')
                values[key] = value.strip('"')
        return values

    def store_lines(self, name):
        with open(os.path.join(self.root, 'etc', name), encoding='utf-8') as store:
            return [line.rstrip('\n') for line in store if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)
        self.process.stdout.close()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_browser(profile_dir):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            raise RuntimeError(f'{path} is missing: run scripts/install-deps')
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                     '--window-size=1100,1300', f'--user-data-dir={profile_dir}', '--no-first-run',
                     '--disable-extensions', '--disable-background-networking', '--disable-sync',
                     '--disable-component-update', '--disable-default-apps'):
        options.add_argument(argument)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


class PageTest(unittest.TestCase):
    server = None
    driver = None
    LIVE = False  # serve --live: real daemons under the root

    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix='qarn-chromium-')
        os.makedirs(OPTIONS.screenshots, exist_ok=True)
        try:
            cls.server = Server(OPTIONS.host, OPTIONS.module, OPTIONS.web_dir, live=cls.LIVE)
            cls.driver = start_browser(cls.profile)
            cls.driver.set_page_load_timeout(WAIT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.driver:
                cls.driver.quit()
        finally:
            if cls.server:
                cls.server.stop()
            shutil.rmtree(cls.profile, ignore_errors=True)

    def tearDown(self):
        # The page must run under the host's policy: no inline code or
        # style, no script errors.
        problems = [entry['message'] for entry in self.driver.get_log('browser')
                    if 'Content Security Policy' in entry['message'] or 'Uncaught' in entry['message']]
        self.assertEqual(problems, [])

    # -- helpers ---------------------------------------------------------

    def find(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT).until(lambda driver: condition(), message)

    def wait_idle(self, panel):
        self.wait(lambda: self.find(f'panel-{panel}').get_attribute('aria-busy') == 'false',
                  f'{panel} panel still busy')

    def open_page(self, with_token=True):
        self.driver.get(self.server.url if with_token else self.server.base + '/')

    def open_panel(self, panel):
        self.find(f'tab-{panel}').click()
        self.wait(lambda: self.find(f'panel-{panel}').is_displayed(), f'{panel} panel not shown')
        self.wait_idle(panel)

    def toggle(self, input_id, on):
        if self.find(input_id).is_selected() != on:
            self.driver.find_element(By.CSS_SELECTOR, f'label:has(#{input_id})').click()
        self.assertEqual(self.find(input_id).is_selected(), on)

    def type_into(self, input_id, text):
        field = self.find(input_id)
        field.clear()
        field.send_keys(str(text))

    def save(self, panel):
        self.find(f'{panel}-save').click()
        self.answer_dialog_if_asked()
        self.wait_idle(panel)

    def reload_panel(self, panel):
        """Reload, dropping unsaved edits when the page asks."""
        self.find(f'{panel}-reload').click()
        self.answer_dialog_if_asked()
        self.wait_idle(panel)

    def answer_dialog_if_asked(self, within=0.6):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if self.find('confirm-dialog').is_displayed():
                self.answer_dialog()
                return True
            time.sleep(0.05)
        return False

    def answer_dialog(self, yes=True):
        """Waits for the page's confirmation dialog and answers it."""
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        self.find('confirm-yes' if yes else 'confirm-no').click()
        self.wait(lambda: not self.find('confirm-dialog').is_displayed(), 'confirmation still open')

    def text(self, element_id):
        return self.find(element_id).text.strip()

    def api_calls(self):
        """The /api requests this document has made so far (method names)."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.name.includes('/api/')).map(e => e.name.split('/').pop());")

    def screenshot(self, name):
        """The whole page as it stands, in a window as tall as the page."""
        width, height = self.driver.get_window_size().values()
        full = self.driver.execute_script('return document.documentElement.scrollHeight;')
        self.driver.set_window_size(width, max(height, full + 140))
        try:
            self.driver.save_screenshot(os.path.join(OPTIONS.screenshots, f'{name}.png'))
        finally:
            self.driver.set_window_size(width, height)

    def rows(self):
        """The table as shown: name, path and the mark beside the path."""
        shown = []
        for row in self.driver.find_elements(By.CSS_SELECTOR, '#chroot-rows tr'):
            marks = row.find_elements(By.CSS_SELECTOR, '.badge')
            shown.append((row.find_element(By.CSS_SELECTOR, '.name').text,
                          row.find_element(By.CSS_SELECTOR, '.path-text').text,
                          marks[0].text if marks else ''))
        return shown

    def axe_violations(self):
        """axe-core's violations on the page as it stands (pinned, local copy)."""
        if not os.path.exists(AXE):
            raise RuntimeError(f'{AXE} is missing: run scripts/install-deps')
        with open(AXE, encoding='utf-8') as source:
            self.driver.execute_script(source.read())
        result = self.driver.execute_async_script(
            'const done = arguments[arguments.length - 1];'
            'axe.run(document).then(r => done(r.violations.map(v => v.id + ": " + '
            'v.nodes.map(n => n.target.join(" ")).join(", "))), e => done(["axe failed: " + e]));')
        return result

    def answer_dialog_if_shown(self, yes):
        self.wait(lambda: self.find('confirm-dialog').is_displayed(), 'no confirmation asked')
        title = self.text('confirm-title')
        self.answer_dialog(yes=yes)
        return title


def main(description):
    global OPTIONS
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--host', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--screenshots', required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)
