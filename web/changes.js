// Changes panel: who changed which setting when, each field before and
// after, newest first.
import { route } from './api.js';
import { $ } from './panel.js';
import { LivePanel, cell } from './live_table.js';

const PAGE = 50;
const panel = new LivePanel('changes');
let offset = 0;

function valueText(value) {
  return value === undefined || value === null ? '(unknown)' : JSON.stringify(value);
}

function changeList(record) {
  const list = document.createElement('ul');
  list.className = 'changes';
  for (const change of record.changes) {
    const item = document.createElement('li');
    const name = change.field || 'settings';
    if (Array.isArray(change.added) || Array.isArray(change.removed)) {
      item.textContent = `${name}: added ${valueText(change.added)}, removed ${valueText(change.removed)}`;
    } else {
      item.textContent = `${name}: ${valueText(change.before)} → ${valueText(change.after)}`;
    }
    list.appendChild(item);
  }
  if (!record.changes.length) {
    const item = document.createElement('li');
    item.textContent = record.result === 'refused' ? 'refused: the settings had changed since they were read'
      : 'no field changed';
    list.appendChild(item);
  }
  return list;
}

function show(data) {
  const body = $('changes-rows');
  body.replaceChildren();
  for (const record of data.items) {
    const row = document.createElement('tr');
    cell(row, record.time.replace('T', ' ').replace('Z', ' UTC'));
    const who = record.via === 'http' ? `HTTP from ${record.address}` : 'exec';
    cell(row, record.user_agent ? `${who} (${record.user_agent})` : who);
    cell(row, `${record.api} ${record.version} ${record.method}`, 'path');
    cell(row, record.result);
    cell(row, '').appendChild(changeList(record));
    body.appendChild(row);
  }
  $('changes-empty').hidden = data.items.length !== 0;
  const first = data.items.length ? offset + 1 : 0;
  panel.status.textContent = `Records ${first} to ${offset + data.items.length}, newest first.`;
  $('changes-newer').disabled = offset === 0;
  $('changes-older').disabled = !data.more;
}

async function refresh() {
  const data = await panel.load(() => route('GET', '/api/changes', { offset, limit: PAGE }),
    'Could not read the change log.');
  if (data) {
    show(data);
  }
}

export function setup() {
  $('changes-reload').addEventListener('click', () => {
    offset = 0;
    refresh();
  });
  $('changes-newer').addEventListener('click', () => {
    offset = Math.max(0, offset - PAGE);
    refresh();
  });
  $('changes-older').addEventListener('click', () => {
    offset += PAGE;
    refresh();
  });
  return { open: refresh, loaded: () => true, dirty: () => false };
}
