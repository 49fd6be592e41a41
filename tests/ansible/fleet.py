"""Fixtures of the collection tests: devices served by `qarn-webapi serve`
on loopback, an inventory for them, and runs of ansible-playbook that never
touch the user's ~/.ansible or /etc/ansible.

Everything a test starts lives in one temporary folder; servers are stopped
by pid in the test's cleanup, also when it fails.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from serve_start import start_serve, wait_for_start_line  # noqa: E402

START_LINE = re.compile(r'https?://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})')
STOP_TIMEOUT = 10
PLAYBOOK_TIMEOUT = 180

OPTIONS = None  # host, module, web_dir, collections: set by the test program


def read_store(root, name):
    """The key="value" lines of a store file under the device root."""
    values = {}
    with open(os.path.join(root, 'etc', name), encoding='utf-8') as store:
        for line in store:
            key, _, value = line.rstrip('\n').partition('=')
            values[key] = value.strip('"')
    return values


def read_lines(root, name):
    with open(os.path.join(root, 'etc', name), encoding='utf-8') as store:
        return [line.rstrip('\n') for line in store if line.strip()]


def snapshot(root):
    """Every file under the device root with its content, leaving out the
    host's run/ folder (lock and token)."""
    files = {}
    for folder, dirs, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == 'run' or relative.startswith('run' + os.sep):
            dirs[:] = []
            continue
        for name in names:
            path = os.path.join(folder, name)
            with open(path, 'rb') as handle:
                files[os.path.relpath(path, root)] = handle.read()
    return files


class Server:
    """`qarn-webapi serve --listen 127.0.0.1:0` on its own device root; with
    `live`, with the real daemons (`--live`)."""

    def __init__(self, folder, name, live=False, tls=False):
        self.root = os.path.join(folder, name)
        self.token_file = os.path.join(folder, name + '.token')
        self.log_path = os.path.join(folder, name + '.log')
        self.port = None
        self.token = None
        self._log = open(self.log_path, 'wb')
        self.process = start_serve(OPTIONS.host, OPTIONS.module, OPTIONS.web_dir, self.root,
                                   self.token_file, self._log, live=live, tls=tls)

    def wait_for_start(self):
        found = wait_for_start_line(self.process, START_LINE, self.server_log)
        self.port = int(found.group(1))
        self.token = found.group(2)

    def server_log(self):
        self._log.flush()
        with open(self.log_path, encoding='utf-8', errors='replace') as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT)
        self.process.stdout.close()
        self._log.close()


class MeddlingProxy:
    """An HTTP proxy on 127.0.0.1 in front of a server. Before it forwards
    the first write to a route named in `meddle` (route -> parameters), it
    sends that route the given parameters itself, straight to the server,
    as a second administrator would between a module's read and its write."""

    FORWARDED = ('Authorization', 'Content-Type', 'Accept', 'If-Match')
    RETURNED = ('Content-Type', 'ETag', 'WWW-Authenticate')

    def __init__(self, server, meddle, rewrite=None):
        self.server = server
        self.meddle = dict(meddle)
        # rewrite(method, route, status, answer) -> answer: what the client
        # gets in place of the server's answer (None: the server's).
        self.rewrite = rewrite
        self.requests = []  # (method, route) of every request forwarded
        self.meddled = []
        self.if_match = {}  # route -> the If-Match of the write it forwarded
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                proxy.forward(self)

            def do_POST(self):
                proxy.forward(self)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def send(self, method, path, body, headers):
        connection = http.client.HTTPConnection('127.0.0.1', self.server.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.getheaders(), answer.read()
        finally:
            connection.close()

    def forward(self, request):
        length = int(request.headers.get('Content-Length') or 0)
        body = request.rfile.read(length) if length else None
        route = request.path.split('?')[0]
        with self.lock:
            self.requests.append((request.command, route))
            if request.command == 'POST' and route in self.meddle:
                self.if_match[route] = request.headers.get('If-Match')
                params = self.meddle.pop(route)
                status, _, answer = self.send(
                    'POST', route, json.dumps(params),
                    {'Authorization': 'Bearer ' + self.server.token,
                     'Content-Type': 'application/json'})
                self.meddled.append((route, status, json.loads(answer)))
        headers = dict((name, request.headers[name]) for name in self.FORWARDED
                       if request.headers.get(name) is not None)
        status, answer_headers, answer = self.send(request.command, request.path, body, headers)
        if self.rewrite is not None:
            answer = self.rewrite(request.command, route, status, answer) or answer
        request.send_response(status)
        for name, value in answer_headers:
            if name in self.RETURNED:
                request.send_header(name, value)
        request.send_header('Content-Length', str(len(answer)))
        request.end_headers()
        request.wfile.write(answer)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=STOP_TIMEOUT)


class PlaybookRun:
    """One finished ansible-playbook: exit status, output, and with the json
    callback the parsed result."""

    def __init__(self, status, out, err, parsed):
        self.status = status
        self.out = out
        self.err = err
        self.parsed = parsed

    def stats(self, host):
        return self.parsed['stats'][host]

    def task(self, index, host):
        """The result of the task at `index` (in play order) for `host`,
        None when the host did not run it."""
        tasks = self.parsed['plays'][0]['tasks']
        return tasks[index]['hosts'].get(host)

    def named(self, name, host):
        for task in self.parsed['plays'][0]['tasks']:
            if task['task']['name'] == name:
                return task['hosts'].get(host)
        raise KeyError(name)

    def describe(self):
        return 'exit %s\nstdout:\n%s\nstderr:\n%s' % (self.status, self.out[-6000:],
                                                      self.err[-3000:])


class FleetTest(unittest.TestCase):
    """A test with DEVICES devices, each served on its own root, and an
    inventory of one host per device (dev1, dev2, ...)."""

    DEVICES = 3
    LIVE = False  # serve --live: real daemons under each root
    TLS = False   # serve --tls: HTTPS with the device's self-signed certificate

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='qarn-fleet-')
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.servers = []
        for number in range(1, self.DEVICES + 1):
            server = Server(self.folder, 'dev%d' % number, live=self.LIVE, tls=self.TLS)
            self.addCleanup(server.stop)
            self.servers.append(server)
        for server in self.servers:
            server.wait_for_start()
        self.roots = [server.root for server in self.servers]
        self.env = self.ansible_env()

    def ansible_env(self):
        """ansible's settings for this test: every folder it writes to lies
        in the test's folder, HOME included, and no configuration file of the
        machine or the user is read."""
        home = os.path.join(self.folder, 'home')
        os.makedirs(home)
        config = os.path.join(self.folder, 'ansible.cfg')
        with open(config, 'w', encoding='utf-8') as cfg:
            cfg.write('[defaults]\nretry_files_enabled = False\nforks = 10\n')
        env = dict((key, value) for key, value in os.environ.items()
                   if not key.startswith('ANSIBLE_'))
        env.update(
            HOME=home,
            ANSIBLE_CONFIG=config,
            ANSIBLE_HOME=os.path.join(self.folder, 'ansible-home'),
            ANSIBLE_LOCAL_TEMP=os.path.join(self.folder, 'local-tmp'),
            ANSIBLE_REMOTE_TEMP=os.path.join(self.folder, 'remote-tmp'),
            ANSIBLE_PERSISTENT_CONTROL_PATH_DIR=os.path.join(self.folder, 'pc'),
            ANSIBLE_GALAXY_CACHE_DIR=os.path.join(self.folder, 'galaxy-cache'),
            ANSIBLE_COLLECTIONS_PATH=OPTIONS.collections,
            ANSIBLE_RETRY_FILES_ENABLED='False',
            ANSIBLE_NOCOLOR='1',
            ANSIBLE_DEPRECATION_WARNINGS='False',
            PYTHONDONTWRITEBYTECODE='1',
            LC_ALL='C.UTF-8')
        return env

    def host_vars(self, number, **extra):
        """The inventory entry of device `number` (1-based): its address,
        port and token."""
        server = self.servers[number - 1]
        entry = dict(ansible_host='127.0.0.1', ansible_httpapi_port=server.port,
                     ansible_port=server.port, ansible_httpapi_pass=server.token)
        entry.update(extra)
        return entry

    def write_inventory(self, hosts):
        """hosts: name -> host variables. JSON is YAML, so the inventory is
        written as JSON."""
        inventory = {'all': {
            'vars': {'ansible_connection': 'ansible.netcommon.httpapi',
                     'ansible_network_os': 'qarn.fileservices.webapi',
                     # Loopback, whatever proxy the machine's environment names.
                     'ansible_httpapi_use_proxy': False},
            'hosts': hosts}}
        path = os.path.join(self.folder, 'inventory.yml')
        with open(path, 'w', encoding='utf-8') as handle:
            json.dump(inventory, handle, indent=1)
        return path

    def fleet_inventory(self, **per_host):
        """One host per device; per_host: name -> extra variables."""
        return self.write_inventory(dict(
            ('dev%d' % number, self.host_vars(number, **per_host.get('dev%d' % number, {})))
            for number in range(1, self.DEVICES + 1)))

    def run_playbook(self, inventory, tasks, *arguments, callback='json', env=None, play=None):
        """Runs one play of `tasks` (a list of task dicts) on all hosts of the
        inventory; `play` adds keywords of the play (module_defaults). With
        the json callback the result is parsed."""
        play = [dict({'hosts': 'all', 'gather_facts': False, 'tasks': tasks}, **(play or {}))]
        path = os.path.join(self.folder, 'playbook.yml')
        with open(path, 'w', encoding='utf-8') as handle:
            json.dump(play, handle, indent=1)
        run_env = dict(self.env, ANSIBLE_STDOUT_CALLBACK=callback)
        run_env.update(env or {})
        process = subprocess.run(['ansible-playbook', '-i', inventory, path] + list(arguments),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=run_env,
                                 timeout=PLAYBOOK_TIMEOUT, cwd=self.folder, check=False)
        out = process.stdout.decode(errors='replace')
        err = process.stderr.decode(errors='replace')
        parsed = None
        if callback == 'json':
            try:
                parsed = json.loads(out)
            except ValueError:
                self.fail('ansible-playbook gave no JSON result:\n' + err + out[-3000:])
        run = PlaybookRun(process.returncode, out, err, parsed)
        self.assert_connections_closed(run)
        return run

    def assert_connections_closed(self, run):
        """A finished run leaves no persistent connection behind."""
        control = os.path.join(self.folder, 'pc')
        for _ in range(50):
            if not os.path.isdir(control) or not os.listdir(control):
                return
            time.sleep(0.1)
        self.fail('persistent connections left open: %s\n%s'
                  % (os.listdir(control), run.describe()))
