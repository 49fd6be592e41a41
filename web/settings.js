// The read-edit-save flow of a settings form (FTP, Security, SFTP):
//
// - the form is read when the panel first opens; Save stays disabled until
//   a read succeeded, and a failed read offers only Retry;
// - every save names the revision that the form was read at (If-Match); when
//   the settings changed elsewhere in between, nothing is written and the
//   panel names the fields that changed there, theirs beside mine, and
//   offers Reload or Save mine anyway, which sends only this form's own
//   changes over theirs;
// - after a save the form is at the revision that the write answered, even
//   when reading the settings back fails;
// - unsaved edits are marked on the form and its tab, survive a tab switch,
//   Reload asks before dropping them, and leaving the page warns while any
//   panel holds some;
// - a change that cuts off connected clients is confirmed first.
import { $, Panel, markDirty } from './panel.js';
import { ask } from './dialog.js';

// The form's inputs as one comparable text: what the person sees.
function formState(form) {
  const values = [];
  for (const input of form.querySelectorAll('input, select')) {
    values.push(input.type === 'checkbox' || input.type === 'radio' ? input.checked : input.value);
  }
  return JSON.stringify(values);
}

function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// A stored value as the conflict view shows it.
function shown(value) {
  if (value === true) {
    return 'on';
  }
  if (value === false) {
    return 'off';
  }
  if (value === undefined || value === null || value === '') {
    return 'empty';
  }
  return String(value);
}

export class SettingsForm {
  // options: name, form (id), fieldForCode, fieldForKey (the key that a
  // refusal names -> input id), labels (data key -> words),
  // read() -> {ok, data, revision, extra}, fill(data, extra), collect() ->
  // params or null, write(params, ifMatch) -> result, savedText,
  // readFailure (words), confirm(params, data) -> {question, detail, yes}
  // or null, afterRead() (after every read and save), required (keys that
  // every write carries), together (groups of keys that are sent together
  // when one of them changed).
  constructor(options) {
    this.options = options;
    this.panel = new Panel(options.name, options.fieldForCode || {}, options.fieldForKey || {});
    this.form = $(options.form);
    this.readData = null;
    this.revision = '';
    this.snapshot = '';
    this.conflictParams = null;
    this.conflictData = null;
    $(`${options.name}-conflict-reload`).addEventListener('click', () => this.discardAndRead());
    $(`${options.name}-conflict-overwrite`).addEventListener('click', () => this.overwrite());
    for (const kind of ['input', 'change']) {
      this.form.addEventListener(kind, () => this.showDirty());
    }
  }

  dirty() {
    return this.panel.loaded && this.snapshot !== '' && formState(this.form) !== this.snapshot;
  }

  showDirty() {
    markDirty(this.options.name, this.dirty());
  }

  hideConflict() {
    this.conflictParams = null;
    this.conflictData = null;
    $(`${this.options.name}-conflict`).hidden = true;
  }

  // The keys of `params` whose values differ from what the form was read
  // from: the person's own edits.
  ownChanges(params) {
    const read = this.readData || {};
    return Object.keys(params).filter((key) => !sameValue(params[key], read[key]));
  }

  // Reads the panel; true when the form now shows what the device holds.
  async read() {
    const result = await this.options.read();
    if (this.options.afterRead) {
      await this.options.afterRead();
    }
    if (!result.ok) {
      if (!this.panel.loaded) {
        this.panel.setReadState('failed');
      }
      this.panel.reportFailure(result, this.options.readFailure, { reading: true });
      return false;
    }
    this.options.fill(result.data, result.extra);
    this.readData = result.data;
    this.revision = result.revision || '';
    this.snapshot = formState(this.form);
    this.panel.setReadState('ready');
    this.hideConflict();
    this.showDirty();
    return true;
  }

  // Opening the panel again keeps unsaved edits; otherwise it reads afresh.
  async open() {
    if (this.dirty()) {
      return;
    }
    this.panel.clearMessages();
    await this.panel.busyWhile(() => this.read());
  }

  async reloadClicked() {
    if (this.dirty() && !(await ask('Discard your changes?',
      'This panel holds changes that are not saved. Reload reads the settings again and drops them.',
      'Discard changes'))) {
      return;
    }
    await this.discardAndRead();
  }

  async discardAndRead() {
    this.snapshot = '';
    this.panel.clearMessages();
    await this.panel.busyWhile(() => this.read());
    this.showDirty();
  }

  async save() {
    if (!this.panel.loaded) {
      return;
    }
    this.panel.clearMessages();
    this.hideConflict();
    const params = this.options.collect();
    if (!params) {
      return;
    }
    const question = this.options.confirm ? this.options.confirm(params, this.readData) : null;
    if (question && !(await ask(question.question, question.detail, question.yes))) {
      return;
    }
    await this.send(params, this.revision);
  }

  // wholeForm: `params` carry every field of the form (a plain save), so
  // that the form is what the write stored.
  async send(params, revision, { wholeForm = true } = {}) {
    await this.panel.busyWhile(async () => {
      const result = await this.options.write(params, revision);
      if (result.status === 412) {
        await this.showConflict(params);
        return;
      }
      if (!result.ok) {
        this.panel.reportFailure(result, 'Not saved.');
        return;
      }
      const warnings = (result.warnings || []).map((w) => String(w.message || ''))
        .filter((text) => text).map((text) => `Note: ${text}.`);
      if (await this.read()) {
        if (warnings.length) {
          this.panel.showNotice(`${this.options.savedText} ${warnings.join(' ')}`, { warning: true });
        } else {
          this.panel.showNotice(this.options.savedText);
        }
        return;
      }
      // Saved, but not read back. After a plain save the form shows what
      // was written: it is at the revision that the write answered, so that
      // the next save is not refused as a change made elsewhere. After Save
      // mine anyway the form lacks the other change, so its next save is
      // still checked against the revision it was read at.
      if (wholeForm) {
        this.readData = { ...(this.readData || {}), ...params };
        if (result.revision) {
          this.revision = result.revision;
        }
        this.snapshot = formState(this.form);
        this.showDirty();
      }
      this.panel.showAlert(`Saved. ${this.panel.alert.textContent}`);
    });
  }

  // The device holds other settings than the form was read from: name the
  // fields that changed there, theirs beside mine, and keep the person's
  // edits until they choose.
  async showConflict(params) {
    const current = await this.options.read();
    if (this.options.afterRead) {
      await this.options.afterRead();
    }
    const labels = this.options.labels || {};
    const mine = new Set(this.ownChanges(params));
    const items = [];
    if (current.ok) {
      const theirs = current.data || {};
      const read = this.readData || {};
      const keys = new Set([...Object.keys(theirs), ...Object.keys(read)]);
      for (const key of keys) {
        if (sameValue(theirs[key], read[key])) {
          continue;
        }
        const yours = mine.has(key) ? `yours ${shown(params[key])}` : 'yours not changed here';
        items.push(`${labels[key] || key} (theirs ${shown(theirs[key])}, ${yours})`);
      }
      // Save mine anyway writes over exactly this newer state.
      this.conflictRevision = current.revision || '';
      this.conflictData = theirs;
    } else {
      this.conflictRevision = '';
      this.conflictData = null;
    }
    this.conflictParams = params;
    const which = items.length ? ` Changed there: ${items.join('; ')}.` : '';
    $(`${this.options.name}-conflict-text`).textContent =
      `Not saved: the settings changed elsewhere since this panel was opened.${which} ` +
      'Reload to see them (your changes are dropped), or save only your changes over them.';
    $(`${this.options.name}-conflict`).hidden = false;
    $(`${this.options.name}-conflict-reload`).focus();
  }

  // The write of "Save mine anyway": the person's own changes, the keys
  // that go with them, and every required key, as this form set it where
  // the person changed it and as the device now holds it otherwise.
  overwriteParams(params) {
    const changed = new Set(this.ownChanges(params));
    for (const group of this.options.together || []) {
      if (group.some((key) => changed.has(key))) {
        group.filter((key) => key in params).forEach((key) => changed.add(key));
      }
    }
    const theirs = this.conflictData || {};
    const sent = {};
    for (const key of this.options.required || []) {
      sent[key] = changed.has(key) || !(key in theirs) ? params[key] : theirs[key];
    }
    for (const key of changed) {
      sent[key] = params[key];
    }
    return sent;
  }

  async overwrite() {
    const params = this.conflictParams;
    if (!params) {
      return;
    }
    const sent = this.overwriteParams(params);
    const revision = this.conflictRevision || '*';
    this.hideConflict();
    this.panel.clearMessages();
    await this.send(sent, revision, { wholeForm: false });
  }
}

// Every form with unsaved edits, for the page's leave guard.
const forms = [];
export function register(form) {
  forms.push(form);
  return form;
}
export function anyDirty() {
  return forms.some((form) => form.dirty());
}

// The questions before a change that disconnects the clients of a running
// service.
export function switchOffQuestion(question, clients) {
  return {
    question,
    detail: `Clients connected over ${clients} are disconnected when the service stops.`,
    yes: 'Switch off and save',
  };
}
export function portMoveQuestion(service, from, to) {
  return {
    question: `Move ${service} to port ${to}?`,
    detail: `Clients connected on port ${from} are disconnected, and new ones must use the new port.`,
    yes: 'Move the port and save',
  };
}
