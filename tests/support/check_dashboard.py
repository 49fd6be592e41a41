#!/usr/bin/python3
"""Checks a Grafana dashboard of the device's metrics: every PromQL
expression parses (promtool check rules, each expression a recording rule)
and names only metric families that a /metrics text exports.

Usage: check_dashboard.py DASHBOARD.json (METRICS.txt | --syntax-only)
                          [--promtool PATH]

Grafana's own variables are given values first: $__rate_interval and its
kind a duration, $instance a pattern for any. Exits 1 and names every
problem.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

DURATIONS = ('__rate_interval', '__interval', '__range')
PATTERNS = ('instance',)
KEYWORDS = {'by', 'without', 'on', 'ignoring', 'group_left', 'group_right', 'and', 'or', 'unless',
            'bool', 'offset', 'inf', 'nan'}
IDENTIFIER = re.compile(r'[a-zA-Z_:][a-zA-Z0-9_:]*')


def expressions(dashboard):
    """(where, expr) of every panel target, nested rows too."""
    found = []

    def walk(panels, trail):
        for panel in panels:
            title = panel.get('title', '?')
            for target in panel.get('targets', []):
                if 'expr' in target:
                    found.append(('%s%s/%s' % (trail, title, target.get('refId', '?')), target['expr']))
            walk(panel.get('panels', []), trail + title + '/')

    walk(dashboard.get('panels', []), '')
    return found


def variable_queries(dashboard):
    """(where, metric) of each label_values(METRIC, label) variable."""
    found = []
    for variable in dashboard.get('templating', {}).get('list', []):
        query = variable.get('query')
        text = query.get('query', '') if isinstance(query, dict) else str(query or '')
        matched = re.match(r'^\s*label_values\(\s*([a-zA-Z_:][a-zA-Z0-9_:]*)\s*,', text)
        if variable.get('type') == 'query':
            found.append(('variable ' + variable.get('name', '?'), matched.group(1) if matched else None))
    return found


def with_values(expr):
    """The expression with Grafana's variables replaced; (text, unknown names)."""
    unknown = []

    def value(match):
        name = match.group(1) or match.group(2)
        if name in DURATIONS:
            return '5m'
        if name in PATTERNS:
            return '.*'
        unknown.append(name)
        return match.group(0)

    return re.sub(r'\$\{(\w+)\}|\$(\w+)', value, expr), unknown


def metric_names(expr):
    """The metric names an expression selects: what is left once strings,
    label matchers, ranges, grouping lists, functions and keywords are out."""
    text = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    text = re.sub(r'\{[^}]*\}', ' ', text)
    text = re.sub(r'\[[^\]]*\]', ' ', text)
    text = re.sub(r'\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)', ' ', text)
    names = []
    for match in IDENTIFIER.finditer(text):
        word = match.group(0)
        rest = text[match.end():].lstrip()
        if word.lower() in KEYWORDS or rest.startswith('('):
            continue
        if re.match(r'^[0-9]', word):
            continue
        names.append(word)
    return names


def exported_names(metrics_text):
    """Every series name a /metrics text gives, a family without samples
    yet included (a histogram by its suffixes)."""
    names = set()
    for line in metrics_text.splitlines():
        if line.startswith('# TYPE '):
            parts = line.split()
            # A histogram's own name selects nothing: its series are these.
            if len(parts) >= 4 and parts[3] == 'histogram':
                names.update(parts[2] + suffix for suffix in ('_bucket', '_sum', '_count'))
            elif len(parts) >= 4:
                names.add(parts[2])
        elif line and not line.startswith('#'):
            names.add(re.split(r'[{ ]', line, 1)[0])
    return names


def promtool_problems(promtool, exprs):
    rules = {'groups': [{'name': 'dashboard', 'rules': [
        {'record': 'dashboard:expression_%d' % index, 'expr': expr} for index, (_, expr) in enumerate(exprs)]}]}
    handle, path = tempfile.mkstemp(suffix='.yml')
    try:
        with os.fdopen(handle, 'w', encoding='utf-8') as out:
            json.dump(rules, out, indent=1)  # JSON is YAML
        run = subprocess.run([promtool, 'check', 'rules', path], capture_output=True, text=True, timeout=60)
    finally:
        os.remove(path)
    if run.returncode == 0:
        return []
    problems = []
    for line in (run.stdout + run.stderr).splitlines():
        found = re.search(r'dashboard:expression_(\d+)|group "dashboard", rule (\d+)', line)
        if found:
            index = int(found.group(1) or found.group(2)) - (0 if found.group(1) else 1)
            if 0 <= index < len(exprs):
                line = '%s: %s' % (exprs[index][0], line)
        problems.append('promtool: ' + line.strip())
    return problems or ['promtool check rules failed with %d' % run.returncode]


def check(dashboard, metrics_text, promtool):
    problems = []
    exprs = []
    for where, expr in expressions(dashboard):
        text, unknown = with_values(expr)
        for name in unknown:
            problems.append('%s: the variable $%s has no value here' % (where, name))
        exprs.append((where, text))
    if not exprs:
        problems.append('the dashboard has no expression')
    problems += promtool_problems(promtool, exprs) if exprs else []
    if metrics_text is not None:
        exported = exported_names(metrics_text)
        for where, expr in exprs:
            names = metric_names(expr)
            if not names:
                problems.append('%s: names no metric: %s' % (where, expr))
            for name in names:
                if name not in exported:
                    problems.append('%s: %s is not exported' % (where, name))
        for where, name in variable_queries(dashboard):
            if name is None or name not in exported:
                problems.append('%s: its query names no exported metric (%s)' % (where, name))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('dashboard')
    parser.add_argument('metrics', nargs='?')
    parser.add_argument('--syntax-only', action='store_true')
    parser.add_argument('--promtool', default='/usr/bin/promtool')
    options = parser.parse_args()
    if (options.metrics is None) != options.syntax_only:
        parser.error('give either a metrics text or --syntax-only')
    with open(options.dashboard, encoding='utf-8') as source:
        dashboard = json.load(source)
    metrics_text = None
    if options.metrics:
        with open(options.metrics, encoding='utf-8') as source:
            metrics_text = source.read()
    problems = check(dashboard, metrics_text, options.promtool)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
