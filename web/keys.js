// SFTP key logins in the SFTP panel: an account's keys (GET, POST
// /api/accounts/LOGIN/keys, DELETE .../keys/FINGERPRINT), its password
// login (POST /api/accounts/LOGIN/login), and the device's certificate
// authorities and revoked keys (/api/sftp/authorities, /api/sftp/revoked).
//
// Every write names the revision its list was read at (If-Match); when the
// list changed elsewhere nothing is written and the section offers Reload or
// "Do mine anyway". A refusal is shown at the field it concerns with the
// server's own words. A pasted key, an authority or revocation not yet
// added, and a password-login switch not yet saved are unsaved edits.
import { request } from './api.js';
import { $, describeError, fieldText, serverWords } from './panel.js';
import { ask } from './dialog.js';
import { onZoneChange, showTime } from './time.js';

const CHANGED_ELSEWHERE = 4120;

// The account shown and what was read of it and of the two device lists.
const state = {
  accounts: [],
  login: '',
  account: null,     // GET /api/accounts/LOGIN/keys data
  accountRevision: '',
  lists: { authorities: null, revoked: null },
  krl: null,         // the revoked list's key revocation list, when one is uploaded
  listRevisions: { authorities: '', revoked: '' },
  busy: false,
  retry: null,       // the write refused as changed elsewhere, to redo without If-Match
};

let onDirty = () => {};

function send(method, path, body, ifMatch) {
  const headers = {};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
  }
  if (ifMatch) {
    headers['If-Match'] = ifMatch;
  }
  const options = { method, headers };
  if (body !== undefined) {
    options.body = JSON.stringify(body);
  }
  return request(path, options);
}

function accountPath(login, rest) {
  return `/api/accounts/${encodeURIComponent(login)}/${rest}`;
}

function listPath(list, fingerprint) {
  return fingerprint ? `/api/sftp/${list}/${encodeURIComponent(fingerprint)}` : `/api/sftp/${list}`;
}

export function dirty() {
  if (!state.account) {
    return false;
  }
  return ['keys-new', 'authorities-new', 'revoked-new'].some((id) => $(id).value.trim() !== '') ||
    $('keys-password-login').checked !== state.account.password_login;
}

function showDirty() {
  $('keys-dirty').hidden = !(state.account && $('keys-password-login').checked !== state.account.password_login);
  onDirty();
}

function setBusy(busy) {
  state.busy = busy;
  $('keys-section').setAttribute('aria-busy', busy ? 'true' : 'false');
  for (const button of $('keys-section').querySelectorAll('button')) {
    button.disabled = busy;
  }
  $('keys-account').disabled = busy;
}

async function whileBusy(work) {
  if (state.busy) {
    return undefined;
  }
  setBusy(true);
  try {
    return await work();
  } finally {
    setBusy(false);
  }
}

function setFieldError(id, text) {
  const input = $(id);
  if (text) {
    input.setAttribute('aria-invalid', 'true');
  } else {
    input.removeAttribute('aria-invalid');
  }
  $(`${id}-error`).textContent = text;
}

function clearMessages() {
  $('keys-alert').textContent = '';
  $('keys-notice').textContent = '';
  $('keys-notice').classList.remove('warning');
  for (const id of ['keys-new', 'keys-password-login', 'authorities-new', 'revoked-new', 'revoked-krl-file']) {
    setFieldError(id, '');
  }
  hideConflict();
}

function hideConflict() {
  state.retry = null;
  $('keys-conflict').hidden = true;
}

function notice(text, { warning = false } = {}) {
  $('keys-notice').classList.toggle('warning', warning);
  $('keys-notice').textContent = text;
}

// A refused call: at `field` when given (with the server's words), else in
// the section's alert. A write refused because the list changed elsewhere
// offers Reload or the same write without the revision.
function failure(result, doing, { field = '', retry = null } = {}) {
  if (result.code === CHANGED_ELSEWHERE && retry) {
    state.retry = retry;
    $('keys-conflict-text').textContent =
      `${doing} This list changed elsewhere since the panel read it. Reload to see it, or do yours anyway.`;
    $('keys-conflict').hidden = false;
    return;
  }
  const text = `${doing} ${describeError(result)}`;
  if (field) {
    $('keys-alert').textContent = text;
    setFieldError(field, fieldText(result));
    $(field).focus();
    return;
  }
  const words = serverWords(result);
  $('keys-alert').textContent = words ? `${text} ${words}` : text;
}

function cell(row, label, text, className = '') {
  const td = document.createElement('td');
  td.dataset.label = label;
  td.textContent = text;
  if (className) {
    td.className = className;
  }
  row.append(td);
  return td;
}

function keyRows(tbodyId, emptyId, keys, onRemove) {
  const body = $(tbodyId);
  body.textContent = '';
  for (const key of keys) {
    const row = document.createElement('tr');
    row.dataset.fingerprint = key.fingerprint;
    cell(row, 'Type', key.type, 'lead');
    cell(row, 'Bits', String(key.bits), 'number');
    cell(row, 'Fingerprint', key.fingerprint, 'fingerprint');
    cell(row, 'Comment', key.comment || '');
    cell(row, 'Added', showTime(key.added));
    const actions = cell(row, '', '', 'row-actions');
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'button small danger';
    remove.textContent = 'Remove';
    remove.setAttribute('aria-label', `Remove ${key.fingerprint}`);
    remove.disabled = state.busy;
    remove.addEventListener('click', () => onRemove(key));
    actions.append(remove);
    body.append(row);
  }
  $(emptyId).hidden = keys.length > 0;
}

// Whether the account keeps a way in with these methods: its password, a
// key, or a certificate of one of the device's authorities.
export function loginWarning(account, passwordLogin, keyCount, authorities) {
  if ((passwordLogin && account.has_password) || keyCount > 0) {
    return '';
  }
  const why = passwordLogin ? 'it has no password and no key' : 'its password login is off and it has no key';
  return authorities > 0
    ? `${account.login} would log in only with a certificate of one of the device's authorities: ${why}.`
    : `${account.login} would have no way to log in: ${why}, and the device trusts no certificate authority.`;
}

function authorityCount() {
  return state.lists.authorities ? state.lists.authorities.length : 0;
}

function showLoginWarning() {
  if (!state.account) {
    $('keys-login-warning').hidden = true;
    return;
  }
  const text = loginWarning(state.account, $('keys-password-login').checked,
    state.account.keys.length, authorityCount());
  $('keys-login-warning').textContent = text;
  $('keys-login-warning').hidden = !text;
}

function showAccountState() {
  const entry = state.accounts.find((a) => a.login === state.login);
  if (!entry || !state.account) {
    $('keys-account-state').textContent = '';
    return;
  }
  const count = state.account.keys.length;
  $('keys-account-state').textContent =
    `${entry.has_password ? 'Has a password' : 'No password'} · ${count} ${count === 1 ? 'key' : 'keys'}`;
}

function showAccount() {
  const account = state.account;
  keyRows('keys-rows', 'keys-empty', account ? account.keys : [], removeKey);
  $('keys-password-login').checked = account ? account.password_login : true;
  showAccountState();
  showLoginWarning();
  showDirty();
}

function showList(list) {
  keyRows(`${list}-rows`, `${list}-empty`, state.lists[list] || [], (key) => removeListKey(list, key));
  if (list === 'revoked') {
    // A key revocation list uploaded through the API or the command line
    // holds beside the listed keys.
    const krl = state.krl;
    $('revoked-krl').hidden = !krl;
    $('revoked-krl-remove').hidden = !krl;
    $('revoked-krl').textContent = krl
      ? `A key revocation list is also in force: ${krl.entries.length} ${krl.entries.length === 1 ? 'entry' : 'entries'}, uploaded ${showTime(krl.added)} (${krl.sha256}).`
      : '';
  }
}

async function readAccounts() {
  const result = await send('GET', '/api/accounts');
  if (!result.ok) {
    failure(result, 'Could not read the accounts.');
    return false;
  }
  state.accounts = result.data.accounts || [];
  const picker = $('keys-account');
  picker.textContent = '';
  for (const account of state.accounts) {
    const option = document.createElement('option');
    option.value = account.login;
    option.textContent = account.login;
    picker.append(option);
  }
  if (!state.accounts.some((a) => a.login === state.login)) {
    state.login = state.accounts.length ? state.accounts[0].login : '';
  }
  picker.value = state.login;
  return true;
}

async function readAccount() {
  if (!state.login) {
    state.account = null;
    showAccount();
    return true;
  }
  const result = await send('GET', accountPath(state.login, 'keys'));
  if (!result.ok) {
    state.account = null;
    showAccount();
    failure(result, `Could not read the keys of ${state.login}.`);
    return false;
  }
  state.account = result.data;
  state.accountRevision = result.revision;
  showAccount();
  return true;
}

async function readList(list) {
  const result = await send('GET', listPath(list));
  if (!result.ok) {
    failure(result, list === 'authorities' ? 'Could not read the authorities.' : 'Could not read the revoked keys.');
    return false;
  }
  state.lists[list] = result.data[list] || [];
  state.listRevisions[list] = result.revision;
  if (list === 'revoked') {
    state.krl = result.data.krl || null;
  }
  showList(list);
  return true;
}

async function readAll() {
  await readAccounts();
  await readList('authorities');
  await readList('revoked');
  await readAccount();
}

// Opening the panel reads afresh unless the section holds unsaved edits.
export async function open() {
  if (dirty()) {
    return;
  }
  clearMessages();
  await whileBusy(readAll);
}

async function reloadAfterConflict() {
  clearMessages();
  for (const id of ['keys-new', 'authorities-new', 'revoked-new']) {
    $(id).value = '';
  }
  await whileBusy(readAll);
}

async function pickAccount() {
  const wanted = $('keys-account').value;
  if (wanted === state.login) {
    return;
  }
  if (dirty()) {
    const drop = await ask('Drop the unsaved key changes?',
      `The key pasted or the password-login switch of ${state.login} has not been saved.`, 'Drop them');
    if (!drop) {
      $('keys-account').value = state.login;
      return;
    }
  }
  $('keys-new').value = '';
  clearMessages();
  state.login = wanted;
  await whileBusy(readAccount);
}

function warnings(result) {
  const data = result.data || {};
  return Array.isArray(data.warnings) ? data.warnings.join(' ') : '';
}

async function addKey(event, { anyRevision = false } = {}) {
  if (event) {
    event.preventDefault();
  }
  clearMessages();
  const line = $('keys-new').value.trim();
  if (!line) {
    setFieldError('keys-new', 'Paste a public key line or choose a .pub file.');
    $('keys-new').focus();
    return;
  }
  if (!state.account) {
    return;
  }
  const login = state.login;
  await whileBusy(async () => {
    const result = await send('POST', accountPath(login, 'keys'), { key: line },
      anyRevision ? '' : state.accountRevision);
    if (!result.ok) {
      failure(result, 'Key not added.', { field: 'keys-new', retry: () => addKey(null, { anyRevision: true }) });
      return;
    }
    $('keys-new').value = '';
    $('keys-new-file').value = '';
    await readAccounts();
    await readAccount();
    notice(result.data.changed === false
      ? `${login} already has the key ${result.data.fingerprint}; nothing changed.`
      : `Key ${result.data.fingerprint} added: it logs in as ${login} from the next login on.`);
  });
}

async function removeKey(key, { anyRevision = false, asked = false } = {}) {
  clearMessages();
  const login = state.login;
  if (!asked) {
    const left = loginWarning(state.account, state.account.password_login,
      state.account.keys.length - 1, authorityCount());
    const yes = await ask(`Remove the key ${key.fingerprint}?`,
      `${key.type} ${key.comment ? `"${key.comment}" ` : ''}of ${login} no longer logs in, and the open SFTP sessions that logged in with it end.${left ? ` ${left}` : ''}`,
      'Remove key');
    if (!yes) {
      return;
    }
  }
  await whileBusy(async () => {
    const result = await send('DELETE', accountPath(login, `keys/${encodeURIComponent(key.fingerprint)}`),
      undefined, anyRevision ? '' : state.accountRevision);
    if (!result.ok) {
      failure(result, 'Key not removed.', { retry: () => removeKey(key, { anyRevision: true, asked: true }) });
      return;
    }
    await readAccounts();
    await readAccount();
    const said = warnings(result);
    notice(`Key ${key.fingerprint} removed from ${login}.${said ? ` ${said}` : ''}`, { warning: !!said });
  });
}

async function saveLogin(event, { anyRevision = false } = {}) {
  if (event) {
    event.preventDefault();
  }
  clearMessages();
  if (!state.account) {
    return;
  }
  const login = state.login;
  const wanted = $('keys-password-login').checked;
  await whileBusy(async () => {
    const result = await send('POST', accountPath(login, 'login'), { password_login: wanted },
      anyRevision ? '' : state.accountRevision);
    if (!result.ok) {
      failure(result, 'Login method not saved.',
        { field: 'keys-password-login', retry: () => saveLogin(null, { anyRevision: true }) });
      return;
    }
    await readAccounts();
    await readAccount();
    const said = warnings(result);
    notice(`${login} ${wanted ? 'logs in with its password again' : 'no longer logs in with its password'}.${said ? ` ${said}` : ''}`,
      { warning: !!said });
  });
}

const LIST_WORDS = {
  authorities: { added: 'Authority added', removed: 'Authority removed', notAdded: 'Authority not added',
    notRemoved: 'Authority not removed', question: 'Remove the authority',
    detail: 'Certificates that it signed no longer log in, from the next login on.', yes: 'Remove authority' },
  revoked: { added: 'Key revoked', removed: 'Revocation lifted', notAdded: 'Key not revoked',
    notRemoved: 'Revocation not lifted', question: 'Lift the revocation of',
    detail: 'The key logs in again wherever an account or an authority allows it.', yes: 'Lift revocation' },
};

async function addListKey(list, event, { anyRevision = false } = {}) {
  if (event) {
    event.preventDefault();
  }
  clearMessages();
  const field = `${list}-new`;
  const line = $(field).value.trim();
  if (!line) {
    setFieldError(field, 'Paste a public key line.');
    $(field).focus();
    return;
  }
  const words = LIST_WORDS[list];
  await whileBusy(async () => {
    const result = await send('POST', listPath(list), { key: line }, anyRevision ? '' : state.listRevisions[list]);
    if (!result.ok) {
      failure(result, `${words.notAdded}.`, { field, retry: () => addListKey(list, null, { anyRevision: true }) });
      return;
    }
    $(field).value = '';
    await readList(list);
    showLoginWarning();
    notice(result.data.changed === false
      ? `The list already holds ${result.data.fingerprint}; nothing changed.`
      : `${words.added}: ${result.data.fingerprint}.`);
  });
}

async function removeListKey(list, key, { anyRevision = false, asked = false } = {}) {
  clearMessages();
  const words = LIST_WORDS[list];
  if (!asked) {
    const yes = await ask(`${words.question} ${key.fingerprint}?`,
      `${key.type} ${key.comment ? `"${key.comment}": ` : ''}${words.detail}`, words.yes);
    if (!yes) {
      return;
    }
  }
  await whileBusy(async () => {
    const result = await send('DELETE', listPath(list, key.fingerprint), undefined,
      anyRevision ? '' : state.listRevisions[list]);
    if (!result.ok) {
      failure(result, `${words.notRemoved}.`, { retry: () => removeListKey(list, key, { anyRevision: true, asked: true }) });
      return;
    }
    await readList(list);
    showLoginWarning();
    notice(`${words.removed}: ${key.fingerprint}.`);
  });
}

function entriesText(krl) {
  const count = krl.entries.length;
  return `${count} ${count === 1 ? 'entry' : 'entries'}`;
}

// The bytes of a file in standard base64, as the revoked list takes a KRL.
async function base64Of(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = '';
  // A piece at a time: one call with every byte would overflow the stack.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

async function uploadKrl(event, { anyRevision = false, krl = null } = {}) {
  if (event) {
    event.preventDefault();
  }
  clearMessages();
  const field = 'revoked-krl-file';
  const file = $(field).files[0];
  if (!file && krl === null) {
    setFieldError(field, 'Choose the file that ssh-keygen -k made.');
    $(field).focus();
    return;
  }
  await whileBusy(async () => {
    const encoded = krl === null ? await base64Of(file) : krl;
    const result = await send('POST', listPath('revoked'), { krl: encoded },
      anyRevision ? '' : state.listRevisions.revoked);
    if (!result.ok) {
      failure(result, 'Key revocation list not uploaded.',
        { field, retry: () => uploadKrl(null, { anyRevision: true, krl: encoded }) });
      return;
    }
    $(field).value = '';
    await readList('revoked');
    const taken = result.data.krl;
    notice(result.data.changed === false
      ? `The device already holds this key revocation list (${taken.sha256}); nothing changed.`
      : `Key revocation list uploaded: ${entriesText(taken)} (${taken.sha256}).`);
  });
}

async function removeKrl({ anyRevision = false, asked = false } = {}) {
  clearMessages();
  const krl = state.krl;
  if (!krl) {
    return;
  }
  if (!asked) {
    const yes = await ask(`Remove the key revocation list ${krl.sha256}?`,
      `Its ${entriesText(krl)} no longer refuse logins, from the next login on; the revoked keys listed above still do.`,
      'Remove list');
    if (!yes) {
      return;
    }
  }
  await whileBusy(async () => {
    const result = await send('DELETE', listPath('revoked', 'krl'), undefined,
      anyRevision ? '' : state.listRevisions.revoked);
    if (!result.ok) {
      failure(result, 'Key revocation list not removed.',
        { retry: () => removeKrl({ anyRevision: true, asked: true }) });
      return;
    }
    await readList('revoked');
    notice(`Key revocation list removed: ${krl.sha256}.`);
  });
}

function clearOnEdit(id) {
  $(id).addEventListener('input', () => {
    if ($(id).getAttribute('aria-invalid') === 'true') {
      setFieldError(id, '');
    }
    showDirty();
  });
}

// `changed` is called whenever the section's unsaved state may have changed.
export function setup(changed) {
  onDirty = changed || (() => {});
  setBusy(false);
  $('keys-account').addEventListener('change', pickAccount);
  $('keys-add-form').addEventListener('submit', (event) => addKey(event));
  $('keys-login-form').addEventListener('submit', (event) => saveLogin(event));
  $('keys-password-login').addEventListener('change', () => {
    setFieldError('keys-password-login', '');
    showLoginWarning();
    showDirty();
  });
  $('authorities-add-form').addEventListener('submit', (event) => addListKey('authorities', event));
  $('revoked-add-form').addEventListener('submit', (event) => addListKey('revoked', event));
  $('revoked-krl-form').addEventListener('submit', (event) => uploadKrl(event));
  $('revoked-krl-remove').addEventListener('click', () => removeKrl());
  $('revoked-krl-file').addEventListener('change', () => setFieldError('revoked-krl-file', ''));
  for (const id of ['keys-new', 'authorities-new', 'revoked-new']) {
    clearOnEdit(id);
  }
  // A chosen .pub file fills the key field: a file and a paste are one.
  $('keys-new-file').addEventListener('change', async () => {
    const file = $('keys-new-file').files[0];
    if (file) {
      $('keys-new').value = (await file.text()).trim();
      setFieldError('keys-new', '');
      showDirty();
    }
  });
  $('keys-conflict-reload').addEventListener('click', reloadAfterConflict);
  $('keys-conflict-overwrite').addEventListener('click', () => {
    const retry = state.retry;
    hideConflict();
    if (retry) {
      retry();
    }
  });
  onZoneChange(() => {
    showAccount();
    showList('authorities');
    showList('revoked');
  });
}
