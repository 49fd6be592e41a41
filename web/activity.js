// Activity panel: the live daemons' activity log, newest first, with the
// host's filters and paging.
import { route } from './api.js';
import { $, hostPort } from './panel.js';
import { LivePanel, cell, keepFresh, pathCell } from './live_table.js';
import { filterTime, onZoneChange, showTime } from './time.js';
import { banAddress } from './ban.js';
import { LogPager } from './log_pager.js';
import { downloadLog } from './log_export.js';
import { periodText, setupPeriod } from './log_period.js';

const PAGE = 50;
// Every filter the host takes, each with its field.
const NAMES = ['login', 'login_contains', 'path_contains', 'protocol', 'action', 'address',
  'result', 'since', 'until'];
const panel = new LivePanel('activity',
  Object.fromEntries(NAMES.map((name) => [name, `activity-${name}`])));
let offset = 0;
let shown = null;
let pager = null;

// The filters as the host takes them; times typed in the chosen zone go in UTC.
function filters() {
  const query = {};
  for (const name of NAMES) {
    query[name] = $(`activity-${name}`).value.trim();
  }
  query.since = query.since && filterTime(query.since);
  query.until = query.until && filterTime(query.until, { end: true });
  return query;
}

function show(data) {
  shown = data;
  const body = $('activity-rows');
  body.replaceChildren();
  for (const item of data.items) {
    const row = document.createElement('tr');
    cell(row, showTime(item.time), 'time lead', 'Time');
    cell(row, item.protocol.toUpperCase(), '', 'Protocol');
    cell(row, item.login, 'name lead', 'Login');
    cell(row, item.port ? hostPort(item.address, item.port) : item.address, 'address', 'Client');
    cell(row, item.action, 'lead', 'Action');
    pathCell(row, item.to ? `${item.path} → ${item.to}` : item.path, 'Path');
    cell(row, item.bytes.toLocaleString('en'), 'number', 'Bytes');
    cell(row, item.reason ? `${item.result}: ${item.reason}` : item.result, 'lead', 'Result');
    const actions = cell(row, '', 'row-actions');
    if (item.action === 'login' && item.result === 'refused') {
      const ban = document.createElement('button');
      ban.type = 'button';
      ban.className = 'button';
      ban.textContent = 'Ban';
      ban.setAttribute('aria-label', `Ban ${item.address}`);
      ban.addEventListener('click', () => banAddress(panel, item.address, `Ban ${item.address}?`,
        `${item.address} is shut out of the FTP, FTPS and SFTP ports for the ban time of the ` +
        'defence settings. Lift the ban under Defence.', 'Ban'));
      actions.appendChild(ban);
    }
    body.appendChild(row);
  }
  $('activity-empty').hidden = data.items.length !== 0;
  const first = data.items.length ? offset + 1 : 0;
  const total = Number.isInteger(data.total) ? data.total : offset + data.items.length;
  panel.status.textContent = `Records ${first} to ${offset + data.items.length} of ` +
    `${total.toLocaleString('en')}${periodText('activity')}, newest first.`;
  pager.show(offset, total, data.more);
}

async function download(format) {
  const query = filters();
  await panel.load(() => downloadLog('/api/activity', query, format),
    'Could not download the activity log.');
}

async function refresh() {
  const query = { ...filters(), offset, limit: PAGE, total: true };
  const data = await panel.load(() => route('GET', '/api/activity', query), 'Could not read the activity log.');
  shown = null;
  if (data) {
    show(data);
  }
}

export function setup() {
  $('activity-form').addEventListener('submit', (event) => {
    event.preventDefault();
    offset = 0;
    refresh();
  });
  pager = new LogPager(['activity-top', 'activity'], PAGE, (wanted) => {
    offset = wanted;
    refresh();
  });
  setupPeriod('activity', () => {
    offset = 0;
    refresh();
  });
  keepFresh(panel.section, '/api/activity', refresh, { when: () => offset === 0 });
  $('activity-csv').addEventListener('click', () => download('csv'));
  $('activity-jsonl').addEventListener('click', () => download('jsonl'));
  onZoneChange(() => {
    if (shown) {
      show(shown);
    }
  });
  return { open: refresh, loaded: () => true, dirty: () => false };
}
