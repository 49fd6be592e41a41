// Changes panel: who changed which setting when, each field by the words
// its form uses, before beside after, newest first.
import { route } from './api.js';
import { $ } from './panel.js';
import { LivePanel, cell } from './live_table.js';
import { API_LABELS, capitalized } from './labels.js';
import { filterTime, onZoneChange, showTime } from './time.js';
import { LogPager } from './log_pager.js';
import { downloadLog } from './log_export.js';
import { periodText, setupPeriod } from './log_period.js';

const PAGE = 50;
// A user agent longer than this shows its first part; the whole on demand.
const AGENT_SHOWN = 28;
// Every filter the host takes, each with its field.
const NAMES = ['kind', 'api', 'method', 'via', 'address', 'result', 'since', 'until'];
const panel = new LivePanel('changes',
  Object.fromEntries(NAMES.map((name) => [name, `changes-${name}`])));
let offset = 0;
let shown = null;
let pager = null;

// The filters as the host takes them; times typed in the chosen zone go in UTC.
function filters() {
  const query = Object.fromEntries(NAMES.map((name) => [name, $(`changes-${name}`).value.trim()]));
  query.since = query.since && filterTime(query.since);
  query.until = query.until && filterTime(query.until, { end: true });
  return query;
}

// The kinds whose changes name a key or a revocation list: there a value
// that is null is none, not unknown.
const KEY_KINDS = new Set(['key', 'authority', 'revoked']);

// A key by its type and fingerprint, as ssh-keygen -l names it.
function keyText(key) {
  const comment = key.comment ? ` (${key.comment})` : '';
  return `${key.type || 'key'} ${key.fingerprint}${comment}`;
}

function krlText(krl) {
  const entries = Number(krl.entries);
  return `revocation list ${krl.sha256}, ${entries} ${entries === 1 ? 'entry' : 'entries'}`;
}

function valueText(value) {
  if (value === true) {
    return 'on';
  }
  if (value === false) {
    return 'off';
  }
  if (value === undefined || value === null) {
    return '(not known)';
  }
  if (value === '') {
    return '(empty)';
  }
  if (typeof value === 'object' && value.address && value.until) {
    return `banned until ${showTime(value.until)}`;
  }
  if (typeof value === 'object' && value.fingerprint) {
    return keyText(value);
  }
  if (typeof value === 'object' && value.sha256) {
    return krlText(value);
  }
  if (typeof value === 'object') {
    return JSON.stringify(value);
  }
  return String(value);
}

// One item of a list of rules ("user alice: /public"), or the item as text.
function itemText(item) {
  if (item && typeof item === 'object' && 'name' in item) {
    const kind = item.type ? `${item.type} ` : '';
    return item.path !== undefined ? `${kind}${item.name}: ${item.path}` : `${kind}${item.name}`;
  }
  return valueText(item);
}

function itemsText(items) {
  return items.length ? items.map(itemText).join('; ') : 'none';
}

function span(className, text) {
  const part = document.createElement('span');
  part.className = className;
  part.textContent = text;
  return part;
}

function changeList(record) {
  const list = document.createElement('ul');
  list.className = 'changes';
  const words = (API_LABELS[record.api] || {}).fields || {};
  const text = (value) => (value === null && KEY_KINDS.has(record.kind) ? 'none' : valueText(value));
  for (const change of record.changes) {
    const item = document.createElement('li');
    const name = change.field ? capitalized(words[change.field] || change.field) : 'Settings';
    item.append(span('change-field', `${name}:`), ' ');
    if (Array.isArray(change.added) || Array.isArray(change.removed)) {
      item.append(span('change-before', `removed ${itemsText(change.removed || [])}`), '; ',
        span('change-after', `added ${itemsText(change.added || [])}`));
    } else {
      item.append(span('change-before', text(change.before)), ' → ',
        span('change-after', text(change.after)));
    }
    list.appendChild(item);
  }
  if (!record.changes.length) {
    const item = document.createElement('li');
    item.textContent = record.result === 'refused' ? 'Refused: the settings had changed since they were read.'
      : 'No field changed.';
    list.appendChild(item);
  }
  return list;
}

// The short form of a user agent: its first product ("curl/8.5.0"), or the
// browser a browser's names ("Firefox/128.0"), cut to a few characters.
export function shortAgent(agent) {
  const browser = /\b(Edg|Firefox|Chrome|Safari)\/[\d.]+/.exec(agent);
  const first = browser && /^Mozilla\//.test(agent) ? browser[0] : agent.split(' ')[0];
  return first.length > AGENT_SHOWN ? `${first.slice(0, AGENT_SHOWN - 1)}…` : first;
}

function whoCell(row, record) {
  const who = record.via === 'http' ? `HTTP from ${record.address}` : 'exec';
  const td = cell(row, who, 'who', 'Who');
  const agent = String(record.user_agent || '');
  if (!agent) {
    return;
  }
  const short = shortAgent(agent);
  if (short === agent) {
    td.append(' ', span('agent', `(${agent})`));
    return;
  }
  // The whole text on demand, by keyboard too.
  const details = document.createElement('details');
  details.className = 'agent';
  const summary = document.createElement('summary');
  summary.textContent = short;
  summary.title = agent;
  summary.setAttribute('aria-label', `User agent ${short}, show all`);
  details.append(summary, span('agent-whole', agent));
  td.append(details);
}

// What an administrator's action (a record with a kind) acted on.
function objectText(record) {
  const object = record.object || {};
  if (object.fingerprint) {
    return object.login ? `${object.login}, ${keyText(object)}` : keyText(object);
  }
  if (object.sha256) {
    return krlText(object);
  }
  if (object.login && object.address) {
    return `${object.login} from ${object.address}`;
  }
  return object.address || object.login || '';
}

function settingCell(row, record) {
  const panelName = (API_LABELS[record.api] || {}).panel || record.api;
  const what = record.kind ? objectText(record) : '';
  const td = cell(row, what ? `${panelName}: ${what}` : panelName, 'setting lead', 'Setting');
  const version = record.version === undefined ? '' : ` ${record.version}`;
  td.append(document.createElement('br'),
    span('api-call', `${record.api}${version} ${record.method}`));
}

function show(data) {
  shown = data;
  const body = $('changes-rows');
  body.replaceChildren();
  for (const record of data.items) {
    const row = document.createElement('tr');
    cell(row, showTime(record.time), 'time lead', 'Time');
    whoCell(row, record);
    settingCell(row, record);
    cell(row, record.result, 'lead', 'Result');
    cell(row, '', 'before-after', 'Before and after').appendChild(changeList(record));
    body.appendChild(row);
  }
  $('changes-empty').hidden = data.items.length !== 0;
  const first = data.items.length ? offset + 1 : 0;
  const total = Number.isInteger(data.total) ? data.total : offset + data.items.length;
  panel.status.textContent = `Records ${first} to ${offset + data.items.length} of ` +
    `${total.toLocaleString('en')}${periodText('changes')}, newest first.`;
  pager.show(offset, total, data.more);
}

async function download(format) {
  const query = filters();
  await panel.load(() => downloadLog('/api/changes', query, format),
    'Could not download the change log.');
}

async function refresh() {
  const query = { ...filters(), offset, limit: PAGE, total: true };
  const data = await panel.load(() => route('GET', '/api/changes', query),
    'Could not read the change log.');
  shown = null;
  if (data) {
    show(data);
  }
}

export function setup() {
  $('changes-reload').addEventListener('click', () => {
    offset = 0;
    refresh();
  });
  $('changes-form').addEventListener('submit', (event) => {
    event.preventDefault();
    offset = 0;
    refresh();
  });
  pager = new LogPager(['changes-top', 'changes'], PAGE, (wanted) => {
    offset = wanted;
    refresh();
  });
  setupPeriod('changes', () => {
    offset = 0;
    refresh();
  });
  $('changes-csv').addEventListener('click', () => download('csv'));
  $('changes-jsonl').addEventListener('click', () => download('jsonl'));
  onZoneChange(() => {
    if (shown) {
      show(shown);
    }
  });
  return { open: refresh, loaded: () => true, dirty: () => false };
}
