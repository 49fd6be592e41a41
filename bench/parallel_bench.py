#!/usr/bin/python3
"""Parallel reads and memory of `qarn-webapi serve`, per allocator setting.

For each setting a fresh device is made with `qarn-bench prepare` and
`serve` runs on it (127.0.0.1, a free port):

  * reads: a 10,000-rule chroot "load" alone (RUNS times, one after the
    other), then PARALLEL of them at once (RUNS rounds); the ratio is the
    median time of one load among the parallel ones to the median alone;
  * memory: on a 100,000-rule device, CYCLES saves of all 100,000 rules
    (two rule sets in turn, so that each save changes every rule); serve's
    resident memory after each save (VmRSS) and its peak (VmHWM).

A setting is an environment for serve: GLIBC_TUNABLES (glibc.malloc.arena_max)
or LD_PRELOAD of another allocator.

    parallel_bench.py --bench BUILD/qarn-bench --host BUILD/qarn-webapi
                      [--setting NAME=ENV ...] [--cycles N] [--skip-memory]
"""
import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

START_LINE = re.compile(r'http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})')
LOAD = '/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/load'
SAVE = '/api/QARN.Core.VizoVuvo.FTP.ChrootUser/2/save'
RUNS = 5
PARALLEL = 8


def serve(host, root, environment):
    env = dict(os.environ, QARN_ROOT=root)
    env.update(environment)
    process = subprocess.Popen([host, 'serve', '--listen', '127.0.0.1:0', '--token-file',
                                os.path.join(root, 'token')],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + 30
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
                return process, int(found.group(1)), found.group(2)
    process.kill()
    process.wait()
    raise RuntimeError('serve printed no start line')


def call(port, token, method, path, body=None):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=600)
    try:
        headers = {'Authorization': 'Bearer ' + token}
        if body is not None:
            headers['Content-Type'] = 'application/json'
        start = time.monotonic()
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        data = reply.read()
        elapsed = time.monotonic() - start
        if reply.status != 200 or not json.loads(data).get('success'):
            raise RuntimeError(f'{method} {path}: {reply.status} {data[:200]!r}')
        return elapsed, data
    finally:
        connection.close()


def memory(pid):
    fields = {}
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            name, _, value = line.partition(':')
            if name in ('VmRSS', 'VmHWM'):
                fields[name] = int(value.split()[0]) / 1024
    return fields['VmRSS'], fields['VmHWM']


def reads(options, environment, work):
    root = os.path.join(work, 'reads')
    subprocess.run([options.bench, 'prepare', root, '10000'], check=True, stdout=subprocess.DEVNULL)
    process, port, token = serve(options.host, root, environment)
    try:
        call(port, token, 'GET', LOAD)  # warm: the stores read once
        alone = [call(port, token, 'GET', LOAD)[0] for _ in range(RUNS)]
        together = []
        lock = threading.Lock()
        for _ in range(RUNS):
            barrier = threading.Barrier(PARALLEL)

            def one():
                barrier.wait()
                elapsed = call(port, token, 'GET', LOAD)[0]
                with lock:
                    together.append(elapsed)
            threads = [threading.Thread(target=one) for _ in range(PARALLEL)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        rss, peak = memory(process.pid)
        return statistics.median(alone), statistics.median(together), rss, peak
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def saves(options, environment, work):
    root = os.path.join(work, 'saves')
    subprocess.run([options.bench, 'prepare', root, '100000'], check=True, stdout=subprocess.DEVNULL)
    bodies = [json.dumps({'rules': [{'name': 'user%06d' % i, 'type': 'user', 'path': path}
                                    for i in range(100000)]})
              for path in ('/public', '/public/docs')]
    process, port, token = serve(options.host, root, environment)
    try:
        after = []
        for cycle in range(options.cycles):
            call(port, token, 'POST', SAVE, bodies[cycle % 2])
            after.append(memory(process.pid)[0])
        return after, memory(process.pid)[1]
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--bench', required=True)
    parser.add_argument('--host', required=True)
    parser.add_argument('--setting', action='append', default=[],
                        help='NAME=VAR=VALUE[,VAR=VALUE]: an environment for serve')
    parser.add_argument('--cycles', type=int, default=20)
    parser.add_argument('--skip-memory', action='store_true')
    options = parser.parse_args()
    settings = [('built-in', {})]
    for text in options.setting:
        name, _, rest = text.partition('=')
        environment = dict(pair.split('=', 1) for pair in rest.split(',') if pair)
        settings.append((name, environment))
    work = tempfile.mkdtemp(prefix='qarn-bench-parallel-')
    try:
        print(f'setting        load alone  {PARALLEL} at once  ratio   RSS after reads | '
              f'saves: RSS steady (last 5)  peak')
        for name, environment in settings:
            alone, together, rss, _ = reads(options, environment, work)
            line = (f'{name:<14} {alone * 1000:>7.1f} ms  {together * 1000:>7.1f} ms  '
                    f'{together / alone:>5.2f}   {rss:>8.0f} MB')
            if not options.skip_memory:
                after, peak = saves(options, environment, work)
                line += f'       | {statistics.median(after[-5:]):>12.0f} MB  {peak:>6.0f} MB'
            print(line, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
