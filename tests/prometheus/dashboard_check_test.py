#!/usr/bin/python3
"""The dashboard check (tests/support/check_dashboard.py) finds what it is
for: an expression that does not parse, a family the device does not
export, a variable without a value; and passes a sound dashboard."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from check_dashboard import check, metric_names  # noqa: E402

PROMTOOL = '/usr/bin/promtool'
METRICS = '''# HELP qarn_logins_total Logins by protocol and result
# TYPE qarn_logins_total counter
qarn_logins_total{protocol="ftp",result="ok"} 3
# TYPE qarn_http_request_duration_seconds histogram
qarn_http_request_duration_seconds_bucket{route="/api",le="0.005"} 1
# TYPE qarn_ready gauge
qarn_ready 1
# TYPE qarn_build_info gauge
qarn_build_info{version="1.0"} 1
'''


def dashboard(*exprs, variable='label_values(qarn_build_info, instance)'):
    return {'panels': [{'type': 'row', 'title': 'row', 'panels': [
        {'title': 'p%d' % index, 'targets': [{'refId': 'A', 'expr': expr}]}
        for index, expr in enumerate(exprs)]}],
        'templating': {'list': [{'name': 'instance', 'type': 'query', 'query': {'query': variable}}]}}


class DashboardCheckTest(unittest.TestCase):

    def test_cases(self):
        cases = [
            ('sound', dashboard('sum by (protocol, result) (rate(qarn_logins_total{instance=~"$instance"}'
                                '[$__rate_interval]))',
                                'histogram_quantile(0.99, sum by (le) (rate('
                                'qarn_http_request_duration_seconds_bucket[5m])))',
                                'qarn_ready == 0 and on (instance) qarn_build_info'), ''),
            ('does not parse', dashboard('sum by (protocol (rate(qarn_logins_total[5m]))'), 'promtool'),
            ('not exported', dashboard('rate(qarn_login_total[5m])'), 'qarn_login_total is not exported'),
            ('counter without _total', dashboard('rate(qarn_logins[5m])'), 'qarn_logins is not exported'),
            ('a histogram by its own name', dashboard('qarn_http_request_duration_seconds'),
             'qarn_http_request_duration_seconds is not exported'),
            ('no metric', dashboard('vector(1)'), 'names no metric'),
            ('unknown variable', dashboard('qarn_ready{job="$job"}'), 'the variable $job has no value'),
            ('variable of a family not exported', dashboard('qarn_ready', variable='label_values(up, instance)'),
             'variable instance'),
        ]
        for name, board, wanted in cases:
            with self.subTest(name):
                problems = check(board, METRICS, PROMTOOL)
                if wanted:
                    self.assertTrue(any(wanted in problem for problem in problems), problems)
                else:
                    self.assertEqual(problems, [])

    def test_names_in_strings_and_matchers_are_no_metrics(self):
        self.assertEqual(metric_names('sum by (code) (rate(qarn_http_requests_total{code=~"5..", '
                                      'route="/metrics"}[5m])) / on (job) group_left qarn_ready'),
                         ['qarn_http_requests_total', 'qarn_ready'])


if __name__ == '__main__':
    unittest.main(verbosity=2)
