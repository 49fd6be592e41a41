// Chroot rules panel: API "QARN.Core.VizoVuvo.FTP.ChrootUser", version 2.
//
// The table is edited in the page and sent whole with "save"; "load" then
// shows what the device kept. The device drops a rule whose user or group
// it does not know without failing the save, so the page compares what it
// sent with what it reads back and names every rule that was left out.
import { call } from './api.js';
import { $, Panel } from './panel.js';

const API = 'QARN.Core.VizoVuvo.FTP.ChrootUser';
const VERSION = 2;
// A stored rule is "KIND:ID:PATH" in a 2048-byte buffer.
const MAX_PATH = 2000;
const CONTROL = /[\u0000-\u001f\u007f]/;

const panel = new Panel('chroot');

// The rules as the page holds them: {type, name, path, path_exist}, with
// path_exist undefined for a rule not saved yet.
let rules = [];
let editing = -1;
let dirty = false;

function sameRule(a, b) {
  return a.type === b.type && a.name === b.name && a.path === b.path;
}

function setDirty(value) {
  dirty = value;
  $('chroot-dirty').hidden = !dirty;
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

function render() {
  const body = $('chroot-rows');
  body.replaceChildren();
  rules.forEach((rule, index) => {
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
    body.append(row);
  });
  $('chroot-empty').hidden = rules.length !== 0;
  $('chroot-table').hidden = rules.length === 0;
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
    panel.reportFailure(result, 'Could not read the chroot rules.');
    return false;
  }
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
  panel.loaded = true;
  return true;
}

async function save() {
  panel.clearMessages();
  const sent = rules.map(({ type, name, path }) => ({ type, name, path }));
  await panel.busyWhile(async () => {
    const result = await call(API, VERSION, 'save', { rules: sent });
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
  $('chroot-reload').addEventListener('click', () => {
    if (dirty && !window.confirm('Discard the unsaved changes to the chroot rules?')) {
      return;
    }
    open({ force: true });
  });
  window.addEventListener('beforeunload', (event) => {
    if (dirty) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  return { open, loaded: () => panel.loaded };
}

// Opening the panel again keeps unsaved edits; otherwise it reads afresh.
export async function open({ force = false } = {}) {
  if (dirty && !force) {
    return;
  }
  panel.clearMessages();
  await panel.busyWhile(load);
}
