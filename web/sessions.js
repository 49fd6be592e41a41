// Sessions panel: the open FTP, FTPS and SFTP sessions of the live daemons,
// kept up to date while the panel is shown, each transfer with its progress;
// Disconnect, which asks first, naming the login and the address, and in the
// row's menu Disconnect and ban. A closed session's row says "ending" until
// the session has left the list.
import { route } from './api.js';
import { banAddress } from './ban.js';
import { ask } from './dialog.js';
import { $, describeError, hostPort } from './panel.js';
import { LivePanel, cell, keepFresh, pathCell } from './live_table.js';
import { onZoneChange, showTime } from './time.js';
import { noteSessions, setupRateChart } from './rate_chart.js';

const panel = new LivePanel('sessions');
let shown = null;
// Where the focus goes at the next redraw of the rows: the Disconnect of
// this session, or the one at this row's place when it is gone.
let focusAfter = null;
// The sessions closed here that are still listed: id -> words for the
// status line once they are gone.
const ending = new Map();
// Reads again soon after a close, until the closed sessions have left the
// list (bounded: 40 reads, 20 s).
const ENDING_READ_MS = 500;
const ENDING_READS = 40;
let endingTimer = 0;
let endingReads = 0;

function bytesText(bytes) {
  const units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${bytes} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

function durationText(seconds) {
  if (seconds < 60) {
    return `${seconds} s`;
  }
  if (seconds < 3600) {
    return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  }
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

function transferText(transfer) {
  if (!transfer) {
    return 'none';
  }
  const parts = [];
  if (transfer.size !== null && transfer.size !== undefined) {
    parts.push(`${bytesText(transfer.bytes)} of ${bytesText(transfer.size)} (${transfer.percent}%)`);
  } else {
    parts.push(`${bytesText(transfer.bytes)} so far`);
  }
  if (transfer.bytes_per_second !== null && transfer.bytes_per_second !== undefined) {
    parts.push(`${bytesText(transfer.bytes_per_second)}/s`);
  }
  if (transfer.seconds_left !== null && transfer.seconds_left !== undefined) {
    parts.push(`${durationText(transfer.seconds_left)} left`);
  }
  return `${transfer.direction} ${transfer.path}: ${parts.join(', ')}`;
}

// After a successful close: the row says "ending" until a read no longer
// lists the session, and the status line says it ended only then.
function closing(session, words) {
  ending.set(String(session.id), words);
  panel.status.textContent = `Ending the session of ${session.login} from ${session.address}.`;
  endingReads = 0;
}

function readWhileEnding() {
  clearTimeout(endingTimer);
  if (ending.size === 0 || panel.section.hidden) {
    return;
  }
  if (endingReads >= ENDING_READS) {
    panel.alert.textContent = 'A closed session is still listed: its process has not ended yet.';
    return;
  }
  endingReads += 1;
  endingTimer = setTimeout(async () => {
    if (!$('confirm-dialog').open) {
      await refresh();
    } else {
      readWhileEnding();
    }
  }, ENDING_READ_MS);
}

// The closed sessions that this answer no longer lists have ended.
function noteEnded(data) {
  const listed = new Set(data.sessions.map((session) => String(session.id)));
  const ended = [];
  for (const [id, words] of ending) {
    if (!listed.has(id)) {
      ended.push(words);
      ending.delete(id);
    }
  }
  if (ended.length) {
    panel.status.textContent = ended.join(' ');
  }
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
    closing(session, `The session of ${session.login} from ${session.address} was ended.`);
  } else {
    panel.alert.textContent = `Could not disconnect ${session.login}. ${describeError(result)}`;
  }
  refresh();
}

// Bans the session's address first, so that it cannot come straight back,
// then ends the session. A refused ban ends nothing.
async function disconnectAndBan(session) {
  const banned = await banAddress(panel, session.address, `Disconnect and ban ${session.address}?`,
    `The ${session.protocol.toUpperCase()} session of ${session.login} ends at once, and ` +
    `${session.address} is shut out of the FTP, FTPS and SFTP ports for the ban time of the ` +
    'defence settings: every session and login from it. Lift the ban under Defence.',
    'Disconnect and ban');
  if (!banned) {
    return;
  }
  focusAfter = { id: String(session.id), index: rowIndex(session.id) };
  const result = await route('POST', `/api/sessions/${encodeURIComponent(session.id)}/close`);
  if (result.ok) {
    closing(session, `${session.address} is banned and the session of ${session.login} was ended.`);
    panel.status.textContent = `${session.address} is banned; ending the session of ${session.login}.`;
  } else if (result.code === 4041) {
    // The ban's firewall rule ended it first.
    panel.status.textContent = `${session.address} is banned and the session of ${session.login} was ended.`;
  } else {
    panel.alert.textContent = `${session.address} is banned, but its session could not be ended. ${describeError(result)}`;
  }
  refresh();
}

// The row's menu: the actions beside Disconnect, out of the way on a phone.
function moreMenu(session) {
  const menu = document.createElement('details');
  menu.className = 'row-more';
  const summary = document.createElement('summary');
  summary.textContent = 'More';
  summary.setAttribute('aria-label', `More actions for ${session.login} from ${session.address}`);
  const items = document.createElement('div');
  items.className = 'row-more-items';
  const ban = document.createElement('input');
  ban.type = 'button';
  ban.className = 'button';
  ban.value = 'Disconnect and ban';
  ban.dataset.banSession = String(session.id);
  ban.setAttribute('aria-label', `Disconnect ${session.login} and ban ${session.address}`);
  ban.addEventListener('click', () => {
    menu.open = false;
    disconnectAndBan(session);
  });
  items.appendChild(ban);
  menu.append(summary, items);
  return menu;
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
  noteSessions(data.sessions);
  shown = data;
  const body = $('sessions-rows');
  const active = document.activeElement;
  let keep = focusAfter;
  if (!keep && active && body.contains(active) && active.dataset.session) {
    keep = { id: active.dataset.session, index: rowIndex(active.dataset.session) };
  }
  focusAfter = null;
  noteEnded(data);
  body.replaceChildren();
  for (const session of data.sessions) {
    const row = document.createElement('tr');
    const login = cell(row, session.login, 'name lead', 'Login');
    if (ending.has(String(session.id))) {
      row.classList.add('ending');
      const state = document.createElement('span');
      state.className = 'row-state';
      state.textContent = 'ending';
      login.append(' ', state);
    }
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
    actions.append(button, moreMenu(session));
    body.appendChild(row);
  }
  $('sessions-empty').hidden = data.sessions.length !== 0;
  const counts = data.counts;
  $('sessions-counts').textContent =
    `Open sessions: FTP ${counts.ftp}, FTPS ${counts.ftps}, SFTP ${counts.sftp}.`;
  if (keep) {
    restoreFocus(keep);
  }
  readWhileEnding();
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
