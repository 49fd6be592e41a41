// Defence panel: the policy against guessed passwords (GET/POST
// /api/defence) and the bans in force (GET /api/bans) with "Lift" for each
// (DELETE /api/bans/ADDRESS).
import { request } from './api.js';
import { $, describeError, readInteger } from './panel.js';
import { SettingsForm, register } from './settings.js';
import { onZoneChange, showTime } from './time.js';
import { DEFENCE_LABELS } from './labels.js';
import { keepFresh } from './live_table.js';

const NUMBERS = [
  ['defence-max-failures', 'max_failures', 'Refused logins that ban', 1, 1000],
  ['defence-window', 'window', 'Window', 1, 86400],
  ['defence-ban-time', 'ban_time', 'Ban time', 1, 2592000],
  ['defence-per-source', 'per_source_max_startups', 'SFTP connections per address before login', 0, 10000],
  ['defence-auth-tries', 'max_auth_tries', 'SFTP password tries per connection', 1, 100],
  ['defence-grace', 'login_grace_time', 'Time for an SFTP login', 1, 3600],
  ['defence-ftp-clients', 'ftp_max_clients', 'FTP clients in total', 0, 10000],
  ['defence-ftp-per-address', 'ftp_max_per_address', 'FTP clients per address', 0, 10000],
];

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

function jsonRequest(method, url, body, ifMatch) {
  const headers = { 'Content-Type': 'application/json' };
  if (ifMatch) {
    headers['If-Match'] = ifMatch;
  }
  const options = { method, headers };
  if (body !== undefined) {
    options.body = JSON.stringify(body);
  }
  return request(url, options);
}

function fill(data) {
  $('defence-enabled').checked = data.enabled === true;
  for (const [id, key] of NUMBERS) {
    $(id).value = data[key];
  }
  $('defence-max-startups').value = data.max_startups;
  $('defence-allow').value = (data.allow || []).join(' ');
}

// What the page can tell of an allow-list entry before sending; the device
// checks every entry again.
function allowProblem(entry) {
  const [address, prefix, extra] = entry.split('/');
  if (extra !== undefined || (!IPV4.test(address) && !address.includes(':'))) {
    return `"${entry}" is not an IPv4 or IPv6 address or range.`;
  }
  if (prefix !== undefined) {
    const bits = address.includes(':') ? 128 : 32;
    if (!/^\d+$/.test(prefix) || Number(prefix) > bits) {
      return `The prefix of "${entry}" must be a number from 1 to ${bits}.`;
    }
    if (Number(prefix) === 0) {
      return `"${entry}" would allow every address; switch bans off instead.`;
    }
  }
  return '';
}

function collect() {
  const problems = [];
  const params = { enabled: $('defence-enabled').checked };
  for (const [id, key, label, min, max] of NUMBERS) {
    params[key] = readInteger($(id), label, min, max, problems);
  }
  const startups = $('defence-max-startups').value.trim();
  const parts = /^(\d+):(\d+):(\d+)$/.exec(startups);
  if (!parts || Number(parts[1]) < 1 || Number(parts[2]) < 1 || Number(parts[2]) > 100 ||
      Number(parts[3]) < Number(parts[1]) || Number(parts[3]) > 10000) {
    problems.push({ field: 'defence-max-startups',
      text: 'SFTP connections before login: enter START:RATE:FULL, such as 10:30:100.' });
  }
  params.max_startups = startups;
  const allow = $('defence-allow').value.split(/[\s,]+/).filter((entry) => entry !== '');
  for (const entry of allow) {
    const problem = allowProblem(entry);
    if (problem) {
      problems.push({ field: 'defence-allow', text: problem });
      break;
    }
  }
  params.allow = allow;
  return form.panel.reportProblems(problems) ? params : null;
}

const form = register(new SettingsForm({
  name: 'defence',
  form: 'defence-form',
  fieldForCode: {},
  fieldForKey: {
    ...Object.fromEntries(NUMBERS.map(([id, key]) => [key, id])),
    enabled: 'defence-enabled', max_startups: 'defence-max-startups', allow: 'defence-allow',
  },
  labels: DEFENCE_LABELS,
  read: () => jsonRequest('GET', '/api/defence'),
  fill,
  collect,
  write: (params, ifMatch) => jsonRequest('POST', '/api/defence', params, ifMatch),
  afterRead: () => readBans(),
  savedText: 'Defence settings saved.',
  readFailure: 'Could not read the defence settings.',
}));

function cell(row, text, label, className = '') {
  const td = document.createElement('td');
  td.textContent = text;
  td.dataset.label = label;
  if (className) {
    td.className = className;
  }
  row.append(td);
}

let shownBans = null;

// The ban list as the device answered it; each row's Lift sends the lift
// and reads the list again.
async function readBans() {
  const status = $('defence-bans-status');
  const body = $('defence-bans-body');
  const result = await jsonRequest('GET', '/api/bans');
  shownBans = null;
  body.replaceChildren();
  if (!result.ok) {
    status.textContent = `Could not read the bans. ${describeError(result, { reading: true })}`;
    return;
  }
  showBans(result.data);
}

// `focusAt`: after a Lift, the row whose Lift takes the focus (the one now
// at the lifted row's place), or the table when none is left.
function showBans(data, { focusAt = -1 } = {}) {
  shownBans = data;
  const status = $('defence-bans-status');
  const body = $('defence-bans-body');
  body.replaceChildren();
  const { bans, engine } = data;
  const engineText = engine.running ? 'The ban engine runs.'
    : (engine.start_error ? `The ban engine does not run: ${engine.start_error}.`
      : 'The ban engine runs only while an FTP or SFTP daemon does (live mode).');
  status.textContent = `${bans.length === 0 ? 'No address is banned.' :
    `${bans.length} banned.`} ${engineText}`;
  for (const ban of bans) {
    const row = document.createElement('tr');
    cell(row, ban.address, 'Address', 'name lead');
    cell(row, showTime(ban.since), 'Since', 'time');
    cell(row, showTime(ban.until), 'Until', 'time');
    cell(row, String(ban.failures), 'Failures');
    cell(row, ban.protocol.toUpperCase(), 'Last over');
    const action = document.createElement('td');
    action.className = 'row-actions';
    const lift = document.createElement('button');
    lift.type = 'button';
    lift.className = 'button';
    lift.textContent = 'Lift';
    lift.setAttribute('aria-label', `Lift the ban of ${ban.address}`);
    lift.addEventListener('click', () => liftBan(ban.address, lift));
    action.append(lift);
    row.append(action);
    body.append(row);
  }
  if (focusAt >= 0) {
    const lifts = Array.from(body.querySelectorAll('button'));
    (lifts[Math.min(focusAt, lifts.length - 1)] || $('defence-bans-table')).focus();
  }
}

async function liftBan(address, button) {
  const place = Array.from($('defence-bans-body').querySelectorAll('button')).indexOf(button);
  const hadFocus = document.activeElement === button;
  button.disabled = true;
  const result = await jsonRequest('DELETE', `/api/bans/${encodeURIComponent(address)}`);
  if (result.ok) {
    form.panel.showNotice(`The ban of ${address} is lifted.`);
  } else if (result.code === 4045) {
    form.panel.showNotice(`${address} was no longer banned.`);
  } else {
    form.panel.showAlert(`Could not lift the ban of ${address}. ${describeError(result)}`);
  }
  await readBans();
  // The lifted row's button is gone: the focus stays in the list.
  if (hadFocus && shownBans) {
    showBans(shownBans, { focusAt: place });
  } else if (hadFocus) {
    $('defence-bans-table').focus();
  }
}

export function setup() {
  $('defence-form').addEventListener('submit', (event) => {
    event.preventDefault();
    form.save();
  });
  $('defence-reload').addEventListener('click', () => form.reloadClicked());
  $('defence-bans-refresh').addEventListener('click', () => readBans());
  keepFresh($('panel-defence'), '/api/bans', readBans);
  onZoneChange(() => {
    if (shownBans) {
      showBans(shownBans);
    }
  });
  return { open: () => form.open(), loaded: () => form.panel.loaded, dirty: () => form.dirty() };
}
