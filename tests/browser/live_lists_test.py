#!/usr/bin/python3
"""The Sessions panel of a live device in a real headless Chromium against
`qarn-webapi serve --live` on a fresh device root: a new session appears
without a click, and the transfer rate follows a real FTP download.

    live_lists_test.py --host BUILD/qarn-webapi --module BUILD/QARN.Core.VizoVuvo.FTP.so \
                       --web-dir web --screenshots BUILD/screenshots [unittest options]

It needs the machine's root and a network namespace of its own
(tests/support/netns-run, as CTest runs it).
"""
import os
import re
import subprocess
import sys
import unittest

from browser_support import PageTest, main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
import live_clients  # noqa: E402
from live_clients import ALICE, CURL  # noqa: E402

MIB = 1024 * 1024


def re_search(pattern, text):
    return re.search(pattern, text) is not None


@unittest.skipUnless(live_clients.machine_root() and live_clients.in_own_namespace(),
                     'live mode needs the machine\'s root in a network namespace of its own')
class LiveListsTest(PageTest):
    LIVE = True

    def logins_shown(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#sessions-rows tr'), "
            "row => row.querySelector('td').innerText.trim());")

    def summary(self):
        return self.text('sessions-rate-summary')

    def test_a_new_session_and_a_finished_download_show_without_a_click(self):
        base, token = self.server.base, self.server.token
        ftp_port = live_clients.free_port()
        live_clients.enable_services(base, token, ftp_port)
        self.open_page()
        self.wait_idle('ftp')
        self.open_panel('sessions')
        self.wait(lambda: 'FTP 0' in self.text('sessions-counts'), 'no counts shown')
        self.wait(lambda: self.summary().startswith('Now 0 B/s sent'), 'no rate before the download')

        live_clients.big_file(self.server.root)
        alice = live_clients.ftp_download(ftp_port, ALICE)
        self.addCleanup(alice.stop)
        self.wait(lambda: self.logins_shown() == ['alice'], 'a new session did not appear by itself')
        # alice's download (curl at 2 MB/s) is still in progress: the chart
        # shows its rate from the list's bytes before the counters have it.
        self.wait(lambda: re_search(r'^Now [1-9][0-9.]* MiB/s sent', self.summary()),
                  'a transfer in progress did not show in the rate')

        small = self.server.root + '/volume1/public/small.bin'
        with open(small, 'wb') as out:
            out.truncate(24 * MIB)
        os.chmod(small, 0o644)
        done = subprocess.run([CURL, '-sS', '--max-time', '60', '-o', '/dev/null', '--user', ALICE,
                               f'ftp://127.0.0.1:{ftp_port}/%2Fpublic/small.bin'],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The bytes count once the download ended: the next readings show them.
        self.wait(lambda: 'MiB/s sent' in self.summary() or 'KiB/s sent' in self.summary(),
                  'the rate did not show the download')
        self.assertRegex(self.summary(), r'Highest in the last (minute|\d minutes): [1-9][0-9.]* [KM]iB/s sent')
        lines = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#sessions-rate-chart polyline'),"
            "  line => line.getAttribute('points').trim().split(' ').length);")
        self.assertEqual(len(lines), 2)
        self.assertTrue(all(points >= 1 for points in lines), lines)
        self.screenshot('sessions-rate-live')
        self.assertEqual(self.axe_violations(), [])


if __name__ == '__main__':
    main(__doc__)
