// Certificate panel: the device certificate of FTPS and HTTPS as the host
// shows it (GET /api/certificate), an import from two files or pasted PEM
// (POST), and a reset to the self-signed ones (DELETE) after a question.
import { request } from './api.js';
import { $, describeError, serverWords } from './panel.js';
import { ask } from './dialog.js';
import { onZoneChange, showTime } from './time.js';

// From this many days before its end on, the page warns.
export const EXPIRY_WARNING_DAYS = 30;

let shown = null;
let revision = '';

function jsonRequest(method, body, ifMatch) {
  const headers = { 'Content-Type': 'application/json' };
  if (ifMatch) {
    headers['If-Match'] = ifMatch;
  }
  const options = { method, headers };
  if (body !== undefined) {
    options.body = JSON.stringify(body);
  }
  return request('/api/certificate', options);
}

export function daysLeft(notAfter, now = Date.now()) {
  const end = new Date(notAfter).getTime();
  return Number.isNaN(end) ? null : Math.floor((end - now) / 86400000);
}

// The warning for a certificate that ends in `days` days, empty when none.
export function expiryWarning(days) {
  if (days === null || days === undefined || days > EXPIRY_WARNING_DAYS) {
    return '';
  }
  if (days < 0) {
    return 'The device certificate has expired: import a new one.';
  }
  const when = days === 0 ? 'today' : `in ${days} ${days === 1 ? 'day' : 'days'}`;
  return `The device certificate expires ${when}: import a renewed one.`;
}

function keyText(data) {
  if (data.key_type === 'EC') {
    return `EC ${data.key_curve || ''} (${data.key_bits} bits)`.replace('  ', ' ');
  }
  return data.key_bits ? `${data.key_type} (${data.key_bits} bits)` : String(data.key_type || '');
}

function yesNo(value) {
  return value ? 'Yes' : 'No';
}

function show(data) {
  const list = $('certificate-details');
  list.textContent = '';
  const rows = [
    ['Subject', data.subject],
    ['Names', (data.subject_alt_names || []).join(', ') || 'none'],
    ['Issuer', data.issuer],
    ['Serial', data.serial],
    ['Valid from', showTime(data.not_before)],
    ['Valid until', showTime(data.not_after)],
    ['SHA-256 fingerprint', data.sha256_fingerprint],
    ['Key', keyText(data)],
    ['Self-signed', yesNo(data.self_signed)],
    ['Trusted by this system', yesNo(data.trusted_by_system)],
    ['Services', (data.services || []).map((name) => name.toUpperCase()).join(', ')],
  ];
  if (!data.imported) {
    rows.splice(0, rows.length,
      ['Source', 'None imported: FTPS and HTTPS each use their own self-signed certificate']);
  }
  for (const [label, value] of rows) {
    const term = document.createElement('dt');
    term.textContent = label;
    const detail = document.createElement('dd');
    detail.textContent = value === undefined || value === null ? '' : String(value);
    detail.dataset.field = label;
    list.append(term, detail);
  }
  const warning = expiryWarning(data.not_after ? daysLeft(data.not_after) : null);
  $('certificate-expiry').textContent = warning;
  $('certificate-expiry').hidden = !warning;
}

function setBusy(busy) {
  $('panel-certificate').setAttribute('aria-busy', busy ? 'true' : 'false');
  for (const id of ['certificate-reload', 'certificate-reset', 'certificate-import']) {
    $(id).disabled = busy;
  }
}

function clearMessages() {
  $('certificate-alert').textContent = '';
  $('certificate-notice').textContent = '';
  for (const id of ['certificate-chain', 'certificate-key']) {
    $(id).removeAttribute('aria-invalid');
    $(`${id}-error`).textContent = '';
  }
}

function failure(result, doing) {
  const words = serverWords(result);
  $('certificate-alert').textContent = `${doing} ${describeError(result)}${words ? ` ${words}` : ''}`;
}

async function refresh() {
  $('certificate-loading').textContent = 'Reading the certificate from the device…';
  setBusy(true);
  const result = await jsonRequest('GET');
  setBusy(false);
  $('certificate-loading').textContent = '';
  if (!result.ok) {
    failure(result, 'Could not read the certificate.');
    return;
  }
  shown = result.data;
  revision = result.revision;
  show(shown);
}

async function importPair(event) {
  event.preventDefault();
  clearMessages();
  const chain = $('certificate-chain').value;
  const key = $('certificate-key').value;
  const missing = [];
  if (!chain.includes('-----BEGIN CERTIFICATE-----')) {
    missing.push(['certificate-chain', 'Choose or paste the certificate chain (PEM).']);
  }
  if (!/-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(key)) {
    missing.push(['certificate-key', 'Choose or paste the private key (PEM).']);
  }
  if (missing.length) {
    for (const [id, text] of missing) {
      $(id).setAttribute('aria-invalid', 'true');
      $(`${id}-error`).textContent = text;
    }
    $('certificate-alert').textContent = `Not imported. ${missing.map((m) => m[1]).join(' ')}`;
    $(missing[0][0]).focus();
    return;
  }
  if ($('panel-certificate').getAttribute('aria-busy') === 'true') {
    return;
  }
  setBusy(true);
  const result = await jsonRequest('POST', { certificate: chain, key }, revision);
  setBusy(false);
  if (!result.ok) {
    failure(result, 'Not imported.');
    return;
  }
  // The key leaves the page once the device holds it.
  $('certificate-key').value = '';
  $('certificate-key-file').value = '';
  $('certificate-chain').value = '';
  $('certificate-chain-file').value = '';
  await refresh();
  $('certificate-notice').textContent = 'Certificate imported: new FTPS and HTTPS connections use it.';
}

async function reset() {
  clearMessages();
  const yes = await ask('Reset the device certificate?',
    'FTPS and HTTPS go back to their self-signed certificates for new connections; clients that verify the device will refuse them.',
    'Reset');
  if (!yes) {
    return;
  }
  setBusy(true);
  const result = await jsonRequest('DELETE', undefined, revision);
  setBusy(false);
  if (!result.ok) {
    failure(result, 'Not reset.');
    return;
  }
  await refresh();
  $('certificate-notice').textContent = 'Certificate reset: FTPS and HTTPS use their self-signed certificates.';
}

// A chosen file fills its text field, so that a file and a paste are one.
function takeFile(inputId, targetId) {
  $(inputId).addEventListener('change', async () => {
    const file = $(inputId).files[0];
    if (file) {
      $(targetId).value = await file.text();
      $(targetId).removeAttribute('aria-invalid');
      $(`${targetId}-error`).textContent = '';
    }
  });
}

export function setup() {
  setBusy(false);
  $('certificate-reload').addEventListener('click', () => { clearMessages(); refresh(); });
  $('certificate-reset').addEventListener('click', reset);
  $('certificate-form').addEventListener('submit', importPair);
  takeFile('certificate-chain-file', 'certificate-chain');
  takeFile('certificate-key-file', 'certificate-key');
  onZoneChange(() => {
    if (shown) {
      show(shown);
    }
  });
  return {
    open: refresh,
    loaded: () => shown !== null,
    dirty: () => $('certificate-key').value !== '' || $('certificate-chain').value !== '',
  };
}
