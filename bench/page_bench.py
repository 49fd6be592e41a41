#!/usr/bin/python3
"""Time from navigation to the painted chroot table, in headless Chromium.

For each size N a device with N accounts and N chroot rules is made with
`qarn-bench prepare`, `qarn-webapi serve` runs on it (127.0.0.1, a free
port) and the page is opened on its chroot panel RUNS times; the page marks
the frame that shows the rules (performance mark "chroot-rules-painted").

    page_bench.py --bench BUILD/qarn-bench --host BUILD/qarn-webapi \
                  --module BUILD/QARN.Core.VizoVuvo.FTP.so --web-dir web [N ...]

Then the page's files on a first visit (empty cache) and a second one:
the bytes of their bodies that came over the network, from the browser's
resource timing (the page itself and every /ui/ file).
"""
import argparse
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

START_LINE = re.compile(r'http://[^ ]+#token=[0-9a-f]{64}')
RUNS = 5
WAIT = 60


def serve(arguments, root, stderr=subprocess.DEVNULL):
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=stderr,
                               env=dict(os.environ, QARN_ROOT=root))
    deadline = time.monotonic() + 20
    seen = ''
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk.decode(errors='replace')
            found = START_LINE.search(seen)
            if found:
                return process, found.group(0)
    process.kill()
    process.wait()
    raise RuntimeError('serve printed no start line')


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                     '--window-size=1100,1300', f'--user-data-dir={profile}', '--no-first-run',
                     '--disable-extensions', '--disable-background-networking'):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path='/usr/bin/chromedriver'), options=options)


def painted(driver):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        mark = driver.execute_script(
            "const m = performance.getEntriesByName('chroot-rules-painted');"
            'return m.length ? m[0].startTime : null;')
        if mark is not None:
            return mark
        time.sleep(0.01)
    raise RuntimeError('the chroot table was not painted')


def measure(options, size, driver, work):
    root = os.path.join(work, f'device-{size}')
    subprocess.run([options.bench, 'prepare', root, str(size)], check=True, stdout=subprocess.DEVNULL)
    process, url = serve([options.host, 'serve', '--listen', '127.0.0.1:0', '--module', options.module,
                          '--token-file', os.path.join(work, f'token-{size}'), '--web-dir', options.web_dir],
                         root)
    try:
        base = url.split('#')[0]
        driver.get(url)
        driver.execute_script("sessionStorage.setItem('qarn-webapi-panel', 'chroot');")
        times = []
        for _ in range(RUNS):
            driver.get(base)
            times.append(painted(driver))
        rows = driver.execute_script("return document.querySelectorAll('#chroot-rows tr').length;")
        total = driver.execute_script("return document.getElementById('chroot-range').textContent;")
        return times, rows, total
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=WAIT)


ACCESS_LINE = re.compile(r'^qarn-webapi: access GET (/|/ui/\S+) (\d{3}) ')


def settled(driver):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if driver.execute_script("return document.readyState") == 'complete':
            return
        time.sleep(0.01)
    raise RuntimeError('the page did not load')


def revisit(options, driver, work):
    """The page's files on a first and a second visit, from serve's access
    lines: how many were asked for, the bytes of the bodies sent (the files'
    sizes of the 200 answers) and how many were answered 304."""
    root = os.path.join(work, 'device-revisit')
    subprocess.run([options.bench, 'prepare', root, '10'], check=True, stdout=subprocess.DEVNULL)
    log_path = os.path.join(work, 'revisit.log')
    with open(log_path, 'wb') as log:
        process, url = serve([options.host, 'serve', '--listen', '127.0.0.1:0', '--module', options.module,
                              '--token-file', os.path.join(work, 'token-revisit'),
                              '--web-dir', options.web_dir], root, stderr=log)
    try:
        driver.execute_cdp_cmd('Network.enable', {})
        driver.execute_cdp_cmd('Network.clearBrowserCache', {})
        visits = []
        seen = 0
        for target in (url, url.split('#')[0]):
            driver.get(target)
            settled(driver)
            time.sleep(0.5)  # a bench, not a test: lets the last access lines arrive
            with open(log_path, errors='replace') as log:
                lines = log.read().splitlines()
            files = sent = revalidated = 0
            for line in lines[seen:]:
                found = ACCESS_LINE.match(line)
                if not found:
                    continue
                path, status = found.group(1), int(found.group(2))
                files += 1
                if status == 200:
                    name = 'index.html' if path == '/' else path[len('/ui/'):]
                    sent += os.path.getsize(os.path.join(options.web_dir, name))
                revalidated += status == 304
            seen = len(lines)
            visits.append((files, sent, revalidated))
        return visits
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=WAIT)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--bench', required=True)
    parser.add_argument('--host', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--revisit-only', action='store_true', help='only the first and second visit')
    parser.add_argument('sizes', nargs='*', type=int, default=[10000, 100000])
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix='qarn-bench-page-')
    driver = None
    try:
        driver = browser(os.path.join(work, 'profile'))
        print('visit    files   body bytes sent   answered 304')
        for name, (files, sent, revalidated) in zip(('first', 'second'), revisit(options, driver, work)):
            print(f'{name:<7}  {files:>5}   {sent:>15}   {revalidated:>12}')
        if options.revisit_only:
            return 0
        print('rules      median ms   min ms   max ms   (navigation to painted table, %d runs)' % RUNS)
        for size in options.sizes:
            times, rows, total = measure(options, size, driver, work)
            print(f'{size:>7}   {statistics.median(times):>9.0f}   {min(times):>6.0f}   {max(times):>6.0f}'
                  f'   ({rows} rows shown; {total})')
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
