// The period filters of a log panel: From and Until typed in the chosen
// zone, each with the browser's own time picker beside it, and presets for
// the last hour, day and week.
import { $ } from './panel.js';
import { fieldTime, zoneName } from './time.js';

// What a picker's value looks like: the same text the field takes.
const PICKED = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/;

function edited(field) {
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

// A picker and its text field show one time: a pick writes the field, a
// field typed in a form the picker knows moves the picker.
function linkPicker(field, pick) {
  pick.addEventListener('change', () => {
    field.value = pick.value;
    edited(field);
  });
  const follow = () => {
    const text = field.value.trim();
    pick.value = PICKED.test(text) ? text : '';
  };
  field.addEventListener('input', follow);
  field.addEventListener('change', follow);
}

// Wires the period of panel `name` (fields NAME-since, NAME-until, their
// pickers NAME-since-pick and NAME-until-pick, preset buttons with
// data-seconds in NAME-form); `apply` shows the first page of the period.
export function setupPeriod(name, apply) {
  for (const end of ['since', 'until']) {
    linkPicker($(`${name}-${end}`), $(`${name}-${end}-pick`));
  }
  for (const preset of $(`${name}-form`).querySelectorAll('[data-seconds]')) {
    preset.addEventListener('click', () => {
      $(`${name}-since`).value = fieldTime(new Date(Date.now() - Number(preset.dataset.seconds) * 1000));
      $(`${name}-until`).value = '';
      edited($(`${name}-since`));
      edited($(`${name}-until`));
      apply();
    });
  }
}

// The period as typed (in the chosen zone), with its zone: " from ... UTC".
export function periodText(name) {
  const parts = [];
  for (const [end, word] of [['since', 'from'], ['until', 'until']]) {
    const text = $(`${name}-${end}`).value.trim();
    if (text) {
      parts.push(` ${word} ${text.replace('T', ' ')} ${zoneName()}`);
    }
  }
  return parts.join('');
}
