// Activity panel: the live daemons' activity log, newest first, with the
// host's filters and paging.
import { route } from './api.js';
import { $, hostPort } from './panel.js';
import { LivePanel, cell } from './live_table.js';

const PAGE = 50;
const panel = new LivePanel('activity');
let offset = 0;

function filters() {
  const query = {};
  for (const name of ['login', 'protocol', 'action', 'address', 'result', 'since', 'until']) {
    query[name] = $(`activity-${name}`).value.trim();
  }
  return query;
}

function show(data) {
  const body = $('activity-rows');
  body.replaceChildren();
  for (const item of data.items) {
    const row = document.createElement('tr');
    cell(row, item.time.replace('T', ' ').replace('Z', ' UTC'));
    cell(row, item.protocol.toUpperCase());
    cell(row, item.login, 'name');
    cell(row, item.port ? hostPort(item.address, item.port) : item.address);
    cell(row, item.action);
    cell(row, item.to ? `${item.path} → ${item.to}` : item.path, 'path');
    cell(row, item.bytes.toLocaleString('en'));
    cell(row, item.reason ? `${item.result}: ${item.reason}` : item.result);
    body.appendChild(row);
  }
  $('activity-empty').hidden = data.items.length !== 0;
  const first = data.items.length ? offset + 1 : 0;
  panel.status.textContent = `Records ${first} to ${offset + data.items.length}, newest first.`;
  $('activity-newer').disabled = offset === 0;
  $('activity-older').disabled = !data.more;
}

async function refresh() {
  const query = { ...filters(), offset, limit: PAGE };
  const data = await panel.load(() => route('GET', '/api/activity', query), 'Could not read the activity log.');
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
  $('activity-newer').addEventListener('click', () => {
    offset = Math.max(0, offset - PAGE);
    refresh();
  });
  $('activity-older').addEventListener('click', () => {
    offset += PAGE;
    refresh();
  });
  return { open: refresh, loaded: () => true, dirty: () => false };
}
