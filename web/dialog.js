// One modal question at a time, in the page's own <dialog>: the browser
// keeps the focus inside it and Escape cancels it.
import { $ } from './panel.js';

let pending = null;

function finish(answer) {
  const dialog = $('confirm-dialog');
  if (dialog.open) {
    dialog.close();
  }
  if (pending) {
    const resolve = pending;
    pending = null;
    resolve(answer);
  }
}

// Asks `question` (a heading) with `detail` below it; resolves true when the
// person chose `yes`, false on Cancel or Escape. While one question is
// open, another (a second click) is answered false at once.
export function ask(question, detail, yes) {
  if (pending) {
    return Promise.resolve(false);
  }
  $('confirm-title').textContent = question;
  $('confirm-text').textContent = detail;
  $('confirm-yes').textContent = yes;
  return new Promise((resolve) => {
    pending = resolve;
    $('confirm-dialog').showModal();
    $('confirm-no').focus();
  });
}

export function setupDialog() {
  $('confirm-yes').addEventListener('click', () => finish(true));
  $('confirm-no').addEventListener('click', () => finish(false));
  $('confirm-dialog').addEventListener('close', () => finish(false));
}
