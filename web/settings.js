// The read-edit-save flow of a settings form (FTP, Security, SFTP):
//
// - the form is read when the panel first opens; Save stays disabled until
//   a read succeeded, and a failed read offers only Retry;
// - every save names the revision that the form was read at (If-Match); when
//   the settings changed elsewhere in between, nothing is written and the
//   panel names the fields that differ and offers Reload or Save mine anyway;
// - unsaved edits survive a tab switch, Reload asks before dropping them,
//   and leaving the page warns while any panel holds some;
// - a change that cuts off connected clients is confirmed first.
import { $, Panel } from './panel.js';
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

export class SettingsForm {
  // options: name, form (id), fieldForCode, labels (data key -> words),
  // read() -> {ok, data, revision, extra}, fill(data, extra), collect() ->
  // params or null, write(params, ifMatch) -> result, savedText,
  // readFailure (words), confirm(params, data) -> {question, detail, yes}
  // or null, afterRead() (after every read and save).
  constructor(options) {
    this.options = options;
    this.panel = new Panel(options.name, options.fieldForCode || {});
    this.form = $(options.form);
    this.readData = null;
    this.revision = '';
    this.snapshot = '';
    this.conflictParams = null;
    $(`${options.name}-conflict-reload`).addEventListener('click', () => this.discardAndRead());
    $(`${options.name}-conflict-overwrite`).addEventListener('click', () => this.overwrite());
  }

  dirty() {
    return this.panel.loaded && this.snapshot !== '' && formState(this.form) !== this.snapshot;
  }

  hideConflict() {
    this.conflictParams = null;
    $(`${this.options.name}-conflict`).hidden = true;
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

  async send(params, revision) {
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
      if (await this.read()) {
        this.panel.showNotice(this.options.savedText);
      } else {
        this.panel.showAlert(`Saved. ${this.panel.alert.textContent}`);
      }
    });
  }

  // The device holds other settings than the form was read from: name the
  // fields that differ and keep the person's edits until they choose.
  async showConflict(params) {
    const current = await this.options.read();
    let differing = [];
    if (current.ok) {
      const labels = this.options.labels || {};
      const keys = new Set([...Object.keys(current.data || {}), ...Object.keys(this.readData || {})]);
      differing = [...keys].filter((key) => !sameValue((current.data || {})[key], (this.readData || {})[key]))
        .map((key) => labels[key] || key);
      // Save mine anyway writes over exactly this newer state.
      this.conflictRevision = current.revision || '';
    } else {
      this.conflictRevision = '';
    }
    this.conflictParams = params;
    const which = differing.length ? ` Changed: ${[...new Set(differing)].join(', ')}.` : '';
    $(`${this.options.name}-conflict-text`).textContent =
      `Not saved: the settings changed elsewhere since this panel was opened.${which} ` +
      'Reload to see them (your changes are dropped), or save yours over them.';
    $(`${this.options.name}-conflict`).hidden = false;
    $(`${this.options.name}-conflict-reload`).focus();
  }

  async overwrite() {
    const params = this.conflictParams;
    if (!params) {
      return;
    }
    this.hideConflict();
    this.panel.clearMessages();
    await this.send(params, this.conflictRevision || '*');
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
