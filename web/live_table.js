// What the Sessions, Activity and Changes panels share: a busy state, an
// alert for what the server answered (its own words at the field that a
// refusal names), table cells made as text only, and lists that keep
// themselves up to date while they are shown.
import { unchangedSince } from './api.js';
import { $, clearErrorsOnEdit, describeError, errorSlot, fieldText, serverWords } from './panel.js';

// How often a shown list asks the host whether it changed.
export const POLL_MS = 3000;

function dialogOpen() {
  return Boolean($('confirm-dialog') && $('confirm-dialog').open);
}

// Runs `work` every `every` ms while `section` is shown and the tab is
// visible, never twice at once. A hidden tab or panel runs nothing; with
// `whenShown` it also runs at once when the panel is shown, and it always
// does when the tab is shown again.
export function whileShown(section, every, work, { whenShown = false } = {}) {
  let timer = 0;
  let running = false;
  const shown = () => !section.hidden && document.visibilityState === 'visible';

  function arm() {
    clearTimeout(timer);
    timer = shown() ? setTimeout(turn, every) : 0;
  }

  async function turn() {
    clearTimeout(timer);
    timer = 0;
    if (!shown() || running) {
      return;
    }
    running = true;
    try {
      await work();
    } finally {
      running = false;
    }
    arm();
  }

  document.addEventListener('visibilitychange', () => (shown() ? turn() : arm()));
  new MutationObserver(() => (whenShown && shown() ? turn() : arm()))
    .observe(section, { attributes: true, attributeFilter: ['hidden'] });
  if (whenShown && shown()) {
    turn();
  } else {
    arm();
  }
}

// Keeps a list up to date while `section` is shown: every POLL_MS it asks
// whether the last read under `path` still holds (a conditional GET that
// the host answers 304 while nothing changed) and calls `refresh` only when
// it does not. A question open in the page's dialog, or `when()` false (an
// older page of a log), waits for the next turn.
export function keepFresh(section, path, refresh, { when = () => true } = {}) {
  whileShown(section, POLL_MS, async () => {
    if (when() && !dialogOpen() && !(await unchangedSince(path)) && !section.hidden) {
      await refresh();
    }
  });
}

// A cell of `text`; `label` names its column where a narrow window shows the
// row as lines rather than columns.
export function cell(row, text, className = '', label = '') {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) {
    td.className = className;
  }
  if (label) {
    td.dataset.label = label;
  }
  row.appendChild(td);
  return td;
}

// A path that may break after each "/" when its column is narrow, rather
// than at any character.
export function pathCell(row, text, label = '') {
  const td = cell(row, '', 'path', label);
  const parts = String(text === null || text === undefined ? '' : text).split('/');
  parts.forEach((part, index) => {
    if (index > 0) {
      td.append('/', document.createElement('wbr'));
    }
    td.append(part);
  });
  return td;
}

export class LivePanel {
  // fieldForKey: the query parameter that a refusal names -> id of its input.
  constructor(name, fieldForKey = {}) {
    this.name = name;
    this.section = $(`panel-${name}`);
    this.alert = $(`${name}-alert`);
    this.status = $(`${name}-status`);
    this.rows = $(`${name}-rows`);
    this.empty = $(`${name}-empty`);
    this.emptyText = this.empty ? this.empty.textContent : '';
    this.fieldForKey = fieldForKey;
    this.section.setAttribute('aria-busy', 'false');
    clearErrorsOnEdit(this.section, this.alert, errorSlot);
  }

  clearFieldErrors() {
    for (const input of this.section.querySelectorAll('[aria-invalid="true"]')) {
      input.removeAttribute('aria-invalid');
      const slot = errorSlot(input);
      if (slot) {
        slot.textContent = '';
      }
    }
  }

  // The rows of an answer that no longer holds go: a failed read leaves no
  // rows that look like its answer.
  clearRows(why) {
    if (this.rows) {
      this.rows.replaceChildren();
    }
    if (this.empty) {
      this.empty.textContent = why;
      this.empty.hidden = false;
    }
    if (this.status) {
      this.status.textContent = '';
    }
  }

  // Runs `work` with the panel busy; its answer's failure goes to the alert
  // and, where the answer names a field of the panel, beside that field.
  async load(work, failure) {
    this.section.setAttribute('aria-busy', 'true');
    try {
      const result = await work();
      this.clearFieldErrors();
      if (!result.ok) {
        const text = `${failure} ${describeError(result, { reading: true })}`;
        const field = this.fieldForKey[result.field];
        if (field && $(field)) {
          $(field).setAttribute('aria-invalid', 'true');
          errorSlot($(field)).textContent = fieldText(result);
          this.alert.textContent = text;
          this.alert.dataset.fields = 'true';
        } else {
          const words = serverWords(result);
          this.alert.textContent = words ? `${text} ${words}` : text;
          delete this.alert.dataset.fields;
        }
        this.clearRows('Nothing is shown: the last read failed.');
        return null;
      }
      this.alert.textContent = '';
      delete this.alert.dataset.fields;
      if (this.empty) {
        this.empty.textContent = this.emptyText;
      }
      return result.data;
    } finally {
      this.section.setAttribute('aria-busy', 'false');
    }
  }
}
