#!/usr/bin/python3
"""Lighthouse (npm, pinned in package-lock.json) on every panel of the admin
page, mobile and desktop, against `qarn-webapi serve` on a fresh device
root with some activity and changes to show. Fails when a run scores below
90 for accessibility or best practices, naming the audits that cost points;
prints every run's four scores as the README's table.

    lighthouse_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                       --web-dir web [--panels ftp,activity] [unittest options]
"""
import argparse
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_support import Server  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'lighthouse_scores.mjs')
LIGHTHOUSE = os.path.join(HERE, '..', '..', 'node_modules', 'lighthouse', 'package.json')
PANELS = ['ftp', 'security', 'sftp', 'defence', 'certificate', 'chroot', 'sessions', 'activity',
          'changes']
GATED = ('accessibility', 'best-practices')
LEAST = 90
# Eighteen runs of about ten seconds each; bounded all the same.
RUN_TIMEOUT = 540

OPTIONS = None


def activity_line(n):
    record = {'time': '2026-12-26T02:%02d:%02d.000Z' % (n // 60, n % 60),
              'protocol': ('ftp', 'ftps', 'sftp')[n % 3], 'login': ('alice', 'bob')[n % 2],
              'address': '127.0.0.2', 'port': 40000 + n, 'action': ('upload', 'download')[n % 2],
              'path': '/public/reports/quarter-%d/summary.txt' % n, 'bytes': 1000 * n,
              'result': 'ok' if n % 5 else 'refused'}
    return json.dumps(record, separators=(',', ':')) + '\n'


class LighthouseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(LIGHTHOUSE):
            raise RuntimeError(f'{LIGHTHOUSE} is missing: run scripts/install-deps')
        cls.server = Server(OPTIONS.host, OPTIONS.module, OPTIONS.web_dir)
        try:
            log = os.path.join(cls.server.root, 'log')
            os.makedirs(log, exist_ok=True)
            with open(os.path.join(log, 'activity.log'), 'a', encoding='utf-8') as out:
                for n in range(80):
                    out.write(activity_line(n))
            cls.server.api('QARN.Core.VizoVuvo.FTP.SFTP', 1, 'get')
            cls.server.api('QARN.Core.VizoVuvo.FTP.SFTP', 1, 'set', {'enable': False, 'portnum': 2222})
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_panel_scores_at_least_90(self):
        panels = OPTIONS.panels.split(',') if OPTIONS.panels else PANELS
        run = subprocess.run(['node', SCRIPT, self.server.url, ','.join(panels)],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        runs = json.loads(run.stdout.strip().splitlines()[-1])['runs']
        self.assertEqual(len(runs), 2 * len(panels))
        print('\n| panel | mobile (perf / a11y / best practices / SEO) | desktop |')
        print('|---|---|---|')
        by_panel = {}
        for entry in runs:
            by_panel.setdefault(entry['panel'], {})[entry['form']] = entry['scores']
        for panel in panels:
            cells = [' / '.join(str(by_panel[panel][form][name]) for name in
                                ('performance', 'accessibility', 'best-practices', 'seo'))
                     for form in ('mobile', 'desktop')]
            print(f'| {panel} | {cells[0]} | {cells[1]} |')
        problems = []
        for entry in runs:
            where = f"{entry['panel']} ({entry['form']})"
            if entry['shown'] != entry['panel']:
                problems.append(f"{where}: the page showed {entry['shown'] or 'no panel'}")
            for name in GATED:
                if entry['scores'][name] < LEAST:
                    problems.append(f"{where}: {name} {entry['scores'][name]} < {LEAST}; "
                                    f"audits that cost points: {entry['failed'][name]}")
        self.assertEqual(problems, [])


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--host', required=True)
    parser.add_argument('--module', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--panels', default='', help='only these panels (comma-separated)')
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == '__main__':
    main()
