// What the Sessions, Activity and Changes panels share: a busy state, an
// alert for what the server answered, and table cells made as text only.
import { $, describeError } from './panel.js';

export function cell(row, text, className = '') {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (className) {
    td.className = className;
  }
  row.appendChild(td);
  return td;
}

export class LivePanel {
  constructor(name) {
    this.name = name;
    this.section = $(`panel-${name}`);
    this.alert = $(`${name}-alert`);
    this.status = $(`${name}-status`);
    this.section.setAttribute('aria-busy', 'false');
  }

  // Runs `work` with the panel busy; its answer's failure goes to the alert.
  async load(work, failure) {
    this.section.setAttribute('aria-busy', 'true');
    try {
      const result = await work();
      if (!result.ok) {
        this.alert.textContent = `${failure} ${describeError(result, { reading: true })}`;
        return null;
      }
      this.alert.textContent = '';
      return result.data;
    } finally {
      this.section.setAttribute('aria-busy', 'false');
    }
  }
}
