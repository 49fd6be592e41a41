"""Starting `qarn-webapi serve` from a Python test: the command on a fresh
device root, and the wait for its start line, bounded in time."""
import os
import select
import subprocess
import time

START_TIMEOUT = 20


def start_serve(host, module, web_dir, root, token_file, log, live=False, tls=False):
    """`serve --listen 127.0.0.1:0` on `root`; its standard error goes to `log`.
    With `live`, serve runs the real daemons under the root (`--live`); with
    `tls`, it speaks HTTPS with its self-signed certificate (`--tls`)."""
    env = dict(os.environ, QARN_ROOT=root)
    return subprocess.Popen(
        [host, 'serve', '--listen', '127.0.0.1:0', '--module', module,
         '--token-file', token_file, '--web-dir', web_dir] + (['--live'] if live else []) +
        (['--tls'] if tls else []),
        stdout=subprocess.PIPE, stderr=log, env=env)


def wait_for_start_line(process, pattern, server_log):
    """The match of `pattern` in what `process` prints, within START_TIMEOUT
    seconds; RuntimeError with what it printed and `server_log()` otherwise."""
    deadline = time.monotonic() + START_TIMEOUT
    seen = b''
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
            found = pattern.search(seen.decode(errors='replace'))
            if found:
                return found
        elif process.poll() is not None:
            break
    raise RuntimeError('no start line from serve within %d s; stdout: %r; log: %s'
                       % (START_TIMEOUT, seen, server_log()))
