// Sessions panel: the open FTP, FTPS and SFTP sessions of the live daemons,
// read again when they change while the panel is shown, and Disconnect,
// which asks first, naming the login and the address.
import { route } from './api.js';
import { ask } from './dialog.js';
import { $, describeError, hostPort } from './panel.js';
import { LivePanel, cell, keepFresh, pathCell } from './live_table.js';
import { onZoneChange, showTime } from './time.js';
import { setupRateChart } from './rate_chart.js';

const panel = new LivePanel('sessions');
let shown = null;
// Where the focus goes at the next redraw of the rows: the Disconnect of
// this session, or the one at this row's place when it is gone.
let focusAfter = null;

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
  focusAfter = { id: String(session.id), index: rowIndex(session.id) };
  const result = await route('POST', `/api/sessions/${encodeURIComponent(session.id)}/close`);
  if (result.ok) {
    panel.status.textContent = `The session of ${session.login} from ${session.address} was ended.`;
  } else {
    panel.alert.textContent = `Could not disconnect ${session.login}. ${describeError(result)}`;
  }
  refresh();
}

function rowIndex(id) {
  const buttons = Array.from($('sessions-rows').querySelectorAll('button'));
  return Math.max(0, buttons.findIndex((button) => button.dataset.session === String(id)));
}

// The rows are drawn anew at every read: a Disconnect that held the focus
// hands it to its own row's new button, or to the row now at its place, or
// to the table when no row is left, so that the focus stays in the list.
function restoreFocus(keep) {
  const buttons = Array.from($('sessions-rows').querySelectorAll('button'));
  const target = buttons.find((button) => button.dataset.session === keep.id) ||
    buttons[Math.min(keep.index, buttons.length - 1)] || $('sessions-table');
  target.focus();
}

function show(data) {
  shown = data;
  const body = $('sessions-rows');
  const active = document.activeElement;
  let keep = focusAfter;
  if (!keep && active && body.contains(active) && active.dataset.session) {
    keep = { id: active.dataset.session, index: rowIndex(active.dataset.session) };
  }
  focusAfter = null;
  body.replaceChildren();
  for (const session of data.sessions) {
    const row = document.createElement('tr');
    cell(row, session.login, 'name lead', 'Login');
    cell(row, session.protocol.toUpperCase(), 'lead', 'Protocol');
    cell(row, session.port ? hostPort(session.address, session.port) : session.address, 'address', 'Client');
    cell(row, showTime(session.start), 'time', 'Since');
    cell(row, `${session.idle_seconds} s`, '', 'Idle');
    pathCell(row, transferText(session.transfer), 'Transfer');
    const actions = cell(row, '', 'row-actions');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'button';
    button.dataset.session = String(session.id);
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
  if (keep) {
    restoreFocus(keep);
  }
}

async function refresh() {
  const data = await panel.load(() => route('GET', '/api/sessions'), 'Could not read the open sessions.');
  shown = null;
  if (data) {
    show(data);
    return;
  }
  $('sessions-counts').textContent = '';
  if (focusAfter) {
    focusAfter = null;
    $('sessions-table').focus();
  }
}

export function setup() {
  $('sessions-reload').addEventListener('click', refresh);
  keepFresh(panel.section, '/api/sessions', refresh);
  setupRateChart(panel.section);
  onZoneChange(() => {
    if (shown) {
      show(shown);
    }
  });
  return {
    open: refresh,
    loaded: () => true,
    dirty: () => false,
  };
}
