// Chroot rules panel: API "QARN.Core.VizoVuvo.FTP.ChrootUser", version 2.
//
// The table is edited in the page and sent whole with "save"; "load" then
// shows what the device kept. The device drops a rule whose user or group
// it does not know without failing the save, so the page compares what it
// sent with what it reads back and names every rule that was left out.
import { call } from './api.js';
import { $, Panel, markDirty } from './panel.js';
import { ask } from './dialog.js';

const API = 'QARN.Core.VizoVuvo.FTP.ChrootUser';
const VERSION = 2;
// A stored rule is "KIND:ID:PATH" in a 2048-byte buffer.
const MAX_PATH = 2000;
const CONTROL = /[\u0000-\u001f\u007f]/;

// Rows shown at a time: a page of the (filtered) rules, so that 100,000
// rules paint as fast as 100.
const PAGE = 100;

const panel = new Panel('chroot');

// The rules as the page holds them: {type, name, path, path_exist}, with
// path_exist undefined for a rule not saved yet.
let rules = [];
let editing = -1;
let dirty = false;
let revision = '';
let firstShown = 0;
let conflictRevision = '';

function sameRule(a, b) {
  return a.type === b.type && a.name === b.name && a.path === b.path;
}

function setDirty(value) {
  dirty = value;
  markDirty('chroot', dirty);
}

function describeRule(rule) {
  return `${rule.type} ${rule.name} (${rule.path})`;
}

function button(text, label, onClick, extraClass = '') {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = `button small ${extraClass}`.trim();
  element.textContent = text;
  element.setAttribute('aria-label', label);
  element.addEventListener('click', onClick);
  return element;
}

// Positions of the rules whose name holds the filter text.
function shownIndexes() {
  const filter = $('chroot-filter').value.trim().toLowerCase();
  if (filter === '') {
    return null;
  }
  const found = [];
  rules.forEach((rule, index) => {
    if (rule.name.toLowerCase().includes(filter)) {
      found.push(index);
    }
  });
  return found;
}

// The pagers above and below the rows: First, Previous, the page number
// (typed to jump), Next and Last, and the range shown.
const PAGERS = ['chroot-', 'chroot-top-'];

function pageCount(total) {
  return Math.max(1, Math.ceil(total / PAGE));
}

function renderPager(total) {
  const last = Math.min(firstShown + PAGE, total);
  const pages = pageCount(total);
  for (const prefix of PAGERS) {
    $(`${prefix}pager`).hidden = total <= PAGE;
    $(`${prefix}range`).textContent = total === 0 ? 'No rules match.' :
      `Rules ${firstShown + 1}–${last} of ${total}`;
    $(`${prefix}first`).disabled = firstShown === 0;
    $(`${prefix}previous`).disabled = firstShown === 0;
    $(`${prefix}next`).disabled = last >= total;
    $(`${prefix}last`).disabled = last >= total;
    $(`${prefix}page`).max = String(pages);
    $(`${prefix}page`).value = String(Math.floor(firstShown / PAGE) + 1);
    $(`${prefix}pages`).textContent = String(pages);
  }
}

// The number of rules that the pagers count (all, or those the filter matches).
function shownTotal() {
  const matching = shownIndexes();
  return matching ? matching.length : rules.length;
}

// Shows page `number` (1-based), kept within the pages there are.
function showPage(number) {
  const pages = pageCount(shownTotal());
  const wanted = Number.isInteger(number) ? Math.min(Math.max(number, 1), pages) : 1;
  firstShown = (wanted - 1) * PAGE;
  render();
}

function render() {
  const body = $('chroot-rows');
  const matching = shownIndexes();
  const total = matching ? matching.length : rules.length;
  if (firstShown >= total) {
    firstShown = Math.max(0, Math.floor((total - 1) / PAGE) * PAGE);
  }
  const page = [];
  for (let i = firstShown; i < Math.min(firstShown + PAGE, total); i += 1) {
    page.push(matching ? matching[i] : i);
  }
  const rows = page.map((index) => {
    const rule = rules[index];
    const row = document.createElement('tr');
    row.dataset.index = String(index);
    if (index === editing) {
      row.className = 'editing';
    }
    const kind = document.createElement('td');
    const kindBadge = document.createElement('span');
    kindBadge.className = 'kind';
    kindBadge.textContent = rule.type === 'user' ? 'User' : 'Group';
    kind.append(kindBadge);

    const name = document.createElement('td');
    name.className = 'name';
    name.textContent = rule.name;

    const path = document.createElement('td');
    path.className = 'path';
    const pathText = document.createElement('span');
    pathText.className = 'path-text';
    pathText.textContent = rule.path;
    path.append(pathText);
    if (rule.path_exist === false) {
      const mark = document.createElement('span');
      mark.className = 'badge missing';
      mark.textContent = 'Path not found';
      mark.title = 'No folder exists at this path on the device.';
      path.append(mark);
      row.classList.add('missing-path');
    } else if (rule.path_exist === undefined) {
      const mark = document.createElement('span');
      mark.className = 'badge pending';
      mark.textContent = 'Not saved';
      path.append(mark);
    }

    const actions = document.createElement('td');
    actions.className = 'row-actions';
    const who = `${rule.type} ${rule.name}`;
    actions.append(
      button('Edit', `Edit the rule for ${who}`, () => startEdit(index)),
      document.createTextNode(' '),
      button('Remove', `Remove the rule for ${who}`, () => remove(index), 'danger'),
    );
    row.append(kind, name, path, actions);
    return row;
  });
  body.replaceChildren(...rows);
  renderPager(total);
  $('chroot-empty').hidden = rules.length !== 0;
  $('chroot-table').hidden = rules.length === 0;
  $('chroot-filter-row').hidden = rules.length === 0;
}

function resetEditor() {
  editing = -1;
  $('chroot-type').value = 'user';
  $('chroot-name').value = '';
  $('chroot-path').value = '';
  $('chroot-editor-title').textContent = 'Add a rule';
  $('chroot-apply').textContent = 'Add rule';
  $('chroot-cancel').hidden = true;
  panel.setFieldError('chroot-name', '');
  panel.setFieldError('chroot-path', '');
}

function startEdit(index) {
  editing = index;
  const rule = rules[index];
  $('chroot-type').value = rule.type === 'user' ? 'user' : 'group';
  $('chroot-name').value = rule.name;
  $('chroot-path').value = rule.path;
  $('chroot-editor-title').textContent = `Edit the rule for ${rule.type} ${rule.name}`;
  $('chroot-apply').textContent = 'Update rule';
  $('chroot-cancel').hidden = false;
  render();
  $('chroot-name').focus();
}

function remove(index) {
  const [removed] = rules.splice(index, 1);
  if (editing === index) {
    resetEditor();
  } else if (editing > index) {
    editing -= 1;
  }
  setDirty(true);
  render();
  panel.showNotice(`Removed the rule for ${removed.type} ${removed.name}. Save to keep the change.`, { fade: false });
  // Keep keyboard focus in the table, or on the editor when it is empty.
  const next = $('chroot-rows').querySelector(`tr[data-index="${Math.min(index, rules.length - 1)}"] button`);
  (next || $('chroot-name')).focus();
}

// Checks the editor's fields; the rule or null after marking what is wrong.
function editorRule() {
  panel.setFieldError('chroot-name', '');
  panel.setFieldError('chroot-path', '');
  const rule = {
    type: $('chroot-type').value === 'user' ? 'user' : 'group',
    name: $('chroot-name').value.trim(),
    path: $('chroot-path').value.trim(),
  };
  const problems = [];
  if (rule.name === '' || CONTROL.test(rule.name)) {
    problems.push({ field: 'chroot-name', text: 'Name: enter the name of a user or group.' });
  }
  if (rule.path === '') {
    problems.push({ field: 'chroot-path', text: 'Path: enter a path such as /public/docs.' });
  } else if (!rule.path.startsWith('/')) {
    problems.push({ field: 'chroot-path', text: 'Path: start with / and the share name, such as /public/docs.' });
  } else if (CONTROL.test(rule.path) || rule.path.split('/').includes('..')) {
    problems.push({ field: 'chroot-path', text: 'Path: use no ".." parts and no control characters.' });
  } else if (rule.path.length > MAX_PATH) {
    problems.push({ field: 'chroot-path', text: `Path: use at most ${MAX_PATH} characters.` });
  }
  if (problems.length === 0 && rules.some((other, index) => index !== editing && sameRule(other, rule))) {
    problems.push({ field: 'chroot-name', text: 'This rule is already in the list.' });
  }
  if (problems.length !== 0) {
    panel.alert.textContent = '';
    panel.reportProblems(problems);
    return null;
  }
  return rule;
}

function applyEditor() {
  panel.clearMessages();
  const rule = editorRule();
  if (!rule) {
    return;
  }
  if (editing >= 0) {
    const unchanged = sameRule(rules[editing], rule);
    if (!unchanged) {
      rules[editing] = rule;
      setDirty(true);
    }
    panel.showNotice(`Updated the rule for ${rule.type} ${rule.name}. Save to keep the change.`, { fade: false });
  } else {
    rules.push(rule);
    if ($('chroot-filter').value.trim() === '') {
      firstShown = Math.floor((rules.length - 1) / PAGE) * PAGE;
    }
    setDirty(true);
    panel.showNotice(`Added a rule for ${rule.type} ${rule.name}. Save to keep the change.`, { fade: false });
  }
  resetEditor();
  render();
  $('chroot-name').focus();
}

async function load() {
  const result = await call(API, VERSION, 'load');
  if (!result.ok) {
    if (!panel.loaded) {
      panel.setReadState('failed');
    }
    panel.reportFailure(result, 'Could not read the chroot rules.', { reading: true });
    return false;
  }
  revision = result.revision || '';
  $('chroot-conflict').hidden = true;
  const listed = Array.isArray(result.data.rules) ? result.data.rules : [];
  rules = listed.map((rule) => ({
    type: rule.type === 'user' ? 'user' : 'group',
    name: String(rule.name),
    path: String(rule.path),
    path_exist: rule.path_exist === true,
  }));
  resetEditor();
  setDirty(false);
  render();
  panel.setReadState('ready');
  // The frame that shows the rules comes right after this callback; the
  // mark lets a benchmark time the way from navigation to the table.
  requestAnimationFrame(() => performance.mark('chroot-rules-painted'));
  return true;
}

// The rules changed elsewhere since this panel read them: nothing was
// written; the person reloads or writes theirs over the newer rules.
async function showConflict() {
  const current = await call(API, VERSION, 'load');
  conflictRevision = current.ok ? current.revision || '' : '';
  const count = current.ok && current.data && Array.isArray(current.data.rules) ?
    ` The device now holds ${current.data.rules.length} rules.` : '';
  $('chroot-conflict-text').textContent =
    `Not saved: the chroot rules changed elsewhere since this panel was opened.${count} ` +
    'Reload to see them (your changes are dropped), or save yours over them.';
  $('chroot-conflict').hidden = false;
  $('chroot-conflict-reload').focus();
}

async function save(ifMatch = revision) {
  if (!panel.loaded) {
    return;
  }
  panel.clearMessages();
  $('chroot-conflict').hidden = true;
  const sent = rules.map(({ type, name, path }) => ({ type, name, path }));
  await panel.busyWhile(async () => {
    const result = await call(API, VERSION, 'save', { rules: sent }, { ifMatch });
    if (result.status === 412) {
      await showConflict();
      return;
    }
    if (!result.ok) {
      panel.reportFailure(result, 'Not saved.');
      return;
    }
    if (!(await load())) {
      panel.showAlert(`Saved. ${panel.alert.textContent}`);
      return;
    }
    const left = sent.filter((rule) => !rules.some((kept) => sameRule(kept, rule)));
    if (left.length === 0) {
      panel.showNotice(`Chroot rules saved (${rules.length}).`);
    } else {
      panel.showNotice(
        `Saved, but the device left out ${left.length === 1 ? 'one rule' : `${left.length} rules`}: ` +
        `${left.map(describeRule).join('; ')}. Check that the user or group exists.`,
        { warning: true },
      );
    }
  });
}

export function setup() {
  $('chroot-editor').addEventListener('submit', (event) => {
    event.preventDefault();
    applyEditor();
  });
  $('chroot-cancel').addEventListener('click', () => {
    resetEditor();
    render();
    $('chroot-name').focus();
  });
  $('chroot-save').addEventListener('click', () => save());
  $('chroot-reload').addEventListener('click', async () => {
    if (dirty && !(await ask('Discard your changes?',
      'The chroot rules hold changes that are not saved. Reload reads the rules again and drops them.',
      'Discard changes'))) {
      return;
    }
    open({ force: true });
  });
  $('chroot-conflict-reload').addEventListener('click', () => open({ force: true }));
  $('chroot-conflict-overwrite').addEventListener('click', () => save(conflictRevision || '*'));
  $('chroot-filter').addEventListener('input', () => {
    firstShown = 0;
    render();
  });
  for (const prefix of PAGERS) {
    $(`${prefix}first`).addEventListener('click', () => showPage(1));
    $(`${prefix}previous`).addEventListener('click', () => showPage(firstShown / PAGE));
    $(`${prefix}next`).addEventListener('click', () => showPage(firstShown / PAGE + 2));
    $(`${prefix}last`).addEventListener('click', () => showPage(pageCount(shownTotal())));
    $(`${prefix}page`).addEventListener('change', (event) => {
      const typed = String(event.target.value).trim();
      showPage(/^\d+$/.test(typed) ? Number(typed) : Math.floor(firstShown / PAGE) + 1);
    });
  }
  return { open, loaded: () => panel.loaded, dirty: () => dirty };
}

// Opening the panel again keeps unsaved edits; otherwise it reads afresh.
export async function open({ force = false } = {}) {
  if (dirty && !force) {
    return;
  }
  panel.clearMessages();
  await panel.busyWhile(load);
}
