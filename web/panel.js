// What every settings panel shares: its notices, field errors, busy state
// and the words for the error codes that the server answers.

export const $ = (id) => document.getElementById(id);

// The codes of the settings module and of the web host, in words.
const CODE_TEXT = {
  1901: 'The device refused a value as invalid.',
  1902: 'The device could not carry out the change.',
  1903: 'The FTP port is already used by another service.',
  1904: 'The passive port range includes a port that another service uses.',
  1905: 'FTP cannot reach this share: the user "ftp" has no access to it.',
  1951: 'The SFTP port is already used by another service.',
  4000: 'The server could not read the request.',
  4001: 'The server expected a set of settings and got something else.',
  4002: 'The request was nested too deeply for the server.',
  4003: 'The server did not accept the version of the request.',
  4010: 'The access token is missing or wrong.',
  4040: 'The server does not offer this setting.',
  4050: 'The server does not take this kind of request here.',
  4004: 'The request did not wholly reach the server. Try again.',
  4005: 'The server could not read the request.',
  4006: 'The server did not understand which version of the settings the change was based on.',
  4120: 'The settings changed elsewhere since this panel read them.',
  4130: 'The request is too large for the server.',
  4310: 'The request is too large for the server.',
  5000: 'The settings module on the server failed. The server log says more.',
  5001: 'The server could not lock the device settings. Try again.',
  5002: 'The server could not read the state of the services.',
  5030: 'The server is busy with too many connections. Try again.',
  4225: 'The device refused a value of the defence settings.',
  4226: 'That is not an IPv4 or IPv6 address.',
  4045: 'That address is not banned.',
  5006: 'The device could not read or store the defence settings.',
  5007: 'The device could not read or change the list of bans.',
  5008: 'The device could not change its firewall.',
  5009: 'The settings are stored, but a daemon did not start again with them.',
  4031: 'The anonymous FTP account has no key logins.',
  4046: 'No device account has this login.',
  4047: 'No key of this fingerprint is stored there.',
  4091: 'The account already has 100 keys; remove one first.',
  4223: 'The device refused this key; the message says why.',
  4224: 'This is a private key: paste the public key (the .pub file) instead.',
  4227: 'A value of the request is missing or of the wrong form.',
  5020: 'The device could not read or store its SFTP keys.',
  5021: 'The change is stored, but a daemon could not take it.',
};

// Where a read failed, the device did not carry out a change: it could not
// read the settings.
const READ_TEXT = {
  1902: 'The device could not read the settings.',
};

export function describeError(result, { reading = false } = {}) {
  if (result.code === 0) {
    return 'The server cannot be reached. Check that qarn-webapi serve is still running.';
  }
  const text = (reading && READ_TEXT[result.code]) || CODE_TEXT[result.code] ||
    'The server refused the request.';
  return `${text} (code ${result.code})`;
}

// Shows or hides the unsaved-edit marks of panel `name`: beside its Save
// button and on its tab.
export function markDirty(name, dirty) {
  for (const id of [`${name}-dirty`, `tab-${name}-dirty`]) {
    const mark = $(id);
    if (mark) {
      mark.hidden = !dirty;
    }
  }
  const tab = $(`tab-${name}`);
  if (tab) {
    tab.classList.toggle('has-edits', dirty);
  }
}

export class Panel {
  // name: the panel's id stem; fieldForCode: error code -> id of the input
  // that the error concerns.
  constructor(name, fieldForCode = {}) {
    this.name = name;
    this.section = $(`panel-${name}`);
    this.notice = $(`${name}-notice`);
    this.alert = $(`${name}-alert`);
    this.buttons = Array.from(this.section.querySelectorAll('.actions.sticky button'));
    this.save = this.buttons.find((button) => button.classList.contains('primary'));
    this.reload = this.buttons.find((button) => !button.classList.contains('primary'));
    this.fieldForCode = fieldForCode;
    this.noticeTimer = 0;
    this.loaded = false;
    this.setReadState('loading');
  }

  // 'loading' while the first read runs, 'ready' once a read succeeded,
  // 'failed' when the read failed: Save stays disabled and the form is
  // marked as not loaded until a read succeeded; a failed read offers
  // only Retry.
  setReadState(state) {
    this.readState = state;
    this.loaded = state === 'ready';
    this.section.dataset.read = state;
    const loading = $(`${this.name}-loading`);
    if (loading) {
      loading.textContent = state === 'loading' ? 'Reading the settings from the device…' : '';
    }
    if (this.save) {
      this.save.disabled = !this.loaded || this.section.getAttribute('aria-busy') === 'true';
    }
    if (this.reload) {
      this.reload.textContent = state === 'failed' ? 'Retry' : 'Reload';
    }
  }

  clearMessages() {
    clearTimeout(this.noticeTimer);
    this.notice.textContent = '';
    this.notice.classList.remove('warning');
    this.alert.textContent = '';
    for (const input of this.section.querySelectorAll('[aria-invalid="true"]')) {
      this.setFieldError(input.id, '');
    }
  }

  showNotice(text, { warning = false, fade = !warning } = {}) {
    clearTimeout(this.noticeTimer);
    this.notice.classList.toggle('warning', warning);
    this.notice.textContent = text;
    if (fade) {
      this.noticeTimer = setTimeout(() => { this.notice.textContent = ''; }, 8000);
    }
  }

  showAlert(text) {
    this.alert.textContent = text;
  }

  // Puts text beside the input (empty text clears it) and marks the input.
  setFieldError(inputId, text) {
    const input = $(inputId);
    const slot = $(`${inputId}-error`) || (input && input.closest('[role="group"]') &&
      $(input.closest('[role="group"]').getAttribute('aria-describedby')));
    if (input) {
      if (text) {
        input.setAttribute('aria-invalid', 'true');
      } else {
        input.removeAttribute('aria-invalid');
      }
    }
    if (slot) {
      slot.textContent = text;
    }
  }

  // Shows the problems found in the form before sending; false when there
  // were any. problems: [{field, text}].
  reportProblems(problems) {
    if (problems.length === 0) {
      return true;
    }
    for (const problem of problems) {
      this.setFieldError(problem.field, problem.text);
    }
    const count = problems.length === 1 ? 'One field needs' : `${problems.length} fields need`;
    this.showAlert(`Not saved. ${count} attention: ${problems.map((p) => p.text).join(' ')}`);
    const first = $(problems[0].field);
    if (first) {
      first.focus();
    }
    return false;
  }

  // Shows a failed call: beside its field where the code names one.
  reportFailure(result, doing, { reading = false } = {}) {
    const text = describeError(result, { reading });
    this.showAlert(`${doing} ${text}`);
    const field = this.fieldForCode[result.code];
    if (field) {
      this.setFieldError(field, text);
      $(field).focus();
    }
  }

  setBusy(busy) {
    const focused = document.activeElement;
    this.section.setAttribute('aria-busy', busy ? 'true' : 'false');
    for (const button of this.buttons) {
      button.disabled = busy || (button === this.save && !this.loaded);
    }
    this.restoreFocus = busy && this.buttons.includes(focused) ? focused : this.restoreFocus;
    if (!busy && this.restoreFocus) {
      if (document.activeElement === document.body || document.activeElement === null) {
        this.restoreFocus.focus();
      }
      this.restoreFocus = null;
    }
  }

  // Runs one request with the buttons disabled; a second click while it
  // runs is ignored.
  async busyWhile(work) {
    if (this.section.getAttribute('aria-busy') === 'true') {
      return undefined;
    }
    this.setBusy(true);
    try {
      return await work();
    } finally {
      this.setBusy(false);
    }
  }
}

// Reads a whole number from an input; pushes a problem when it is not one
// or lies outside [min, max]. Returns the number or null.
export function readInteger(input, label, min, max, problems) {
  const text = String(input.value).trim();
  if (!/^-?\d+$/.test(text)) {
    problems.push({ field: input.id, text: `${label}: enter a whole number.` });
    return null;
  }
  const value = Number(text);
  if (value < min || value > max) {
    const range = max >= 2147483647 ? `${min} or more` : `from ${min} to ${max}`;
    problems.push({ field: input.id, text: `${label}: enter a number ${range}.` });
    return null;
  }
  return value;
}

export const INT_MAX = 2147483647;

export function readPort(input, label, problems) {
  return readInteger(input, label, 1, 65535, problems);
}
