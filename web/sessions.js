// Sessions panel: the open FTP, FTPS and SFTP sessions of the live daemons,
// read again every few seconds while the panel is shown, and Disconnect,
// which asks first, naming the login and the address.
import { route } from './api.js';
import { ask } from './dialog.js';
import { $, describeError, hostPort } from './panel.js';
import { LivePanel, cell } from './live_table.js';

const REFRESH_MS = 5000;
const panel = new LivePanel('sessions');
let timer = 0;

function transferText(transfer) {
  if (!transfer) {
    return 'none';
  }
  return `${transfer.direction} ${transfer.path}: ${transfer.bytes.toLocaleString('en')} bytes so far`;
}

async function disconnect(session) {
  const where = session.port ? `${session.address} port ${session.port}` : session.address;
  const yes = await ask(`Disconnect ${session.login}?`,
    `The ${session.protocol.toUpperCase()} session of ${session.login} from ${where} ends at once; ` +
    'a transfer in progress stops. Other sessions stay.', 'Disconnect');
  if (!yes) {
    return;
  }
  const result = await route('POST', `/api/sessions/${encodeURIComponent(session.id)}/close`);
  if (result.ok) {
    panel.status.textContent = `The session of ${session.login} from ${session.address} was ended.`;
  } else {
    panel.alert.textContent = `Could not disconnect ${session.login}. ${describeError(result)}`;
  }
  refresh();
}

function show(data) {
  const body = $('sessions-rows');
  body.replaceChildren();
  for (const session of data.sessions) {
    const row = document.createElement('tr');
    cell(row, session.login, 'name');
    cell(row, session.protocol.toUpperCase());
    cell(row, session.port ? hostPort(session.address, session.port) : session.address);
    cell(row, session.start.replace('T', ' ').replace(/\.\d+Z$/, ' UTC'));
    cell(row, `${session.idle_seconds} s`);
    cell(row, transferText(session.transfer), 'path');
    const actions = cell(row, '', 'row-actions');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'button';
    button.textContent = 'Disconnect';
    button.setAttribute('aria-label', `Disconnect ${session.login} from ${session.address}`);
    button.addEventListener('click', () => disconnect(session));
    actions.appendChild(button);
    body.appendChild(row);
  }
  $('sessions-empty').hidden = data.sessions.length !== 0;
  const counts = data.counts;
  $('sessions-counts').textContent =
    `Open sessions: FTP ${counts.ftp}, FTPS ${counts.ftps}, SFTP ${counts.sftp}.`;
}

async function refresh() {
  const data = await panel.load(() => route('GET', '/api/sessions'), 'Could not read the open sessions.');
  if (data) {
    show(data);
  }
}

function visible() {
  return !panel.section.hidden;
}

function schedule() {
  clearTimeout(timer);
  timer = setTimeout(async () => {
    if (visible() && !$('confirm-dialog').open) {
      await refresh();
    }
    if (visible()) {
      schedule();
    }
  }, REFRESH_MS);
}

export function setup() {
  $('sessions-reload').addEventListener('click', refresh);
  return {
    open: () => {
      refresh();
      schedule();
    },
    loaded: () => true,
    dirty: () => false,
  };
}
