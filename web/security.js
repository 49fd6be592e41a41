// FTP security panel: API "QARN.Core.VizoVuvo.FTP.Security", version 1,
// with the shares from its "list_ftp_share".
import { call } from './api.js';
import { $, Panel } from './panel.js';

const API = 'QARN.Core.VizoVuvo.FTP.Security';
const VERSION = 1;

const panel = new Panel('security', { 1905: 'security-share' });

function syncDependentFields() {
  $('security-share').disabled = !$('security-anonymous-chroot').checked;
}

// Fills the share choice; a stored share that the list does not offer stays
// selectable so that saving never changes it behind the person's back.
function fillShares(shares, stored) {
  const select = $('security-share');
  select.replaceChildren();
  const placeholder = new Option('Choose a share', '');
  select.append(placeholder);
  for (const name of shares) {
    select.append(new Option(name, name));
  }
  if (stored && !shares.includes(stored)) {
    select.append(new Option(`${stored} (not offered for FTP)`, stored));
  }
  select.value = stored || '';
}

function fill(settings, shares) {
  $('security-user-chroot').checked = settings.user_chroot === true;
  $('security-umask').checked = settings.enable_umask === true;
  $('security-anonymous').checked = settings.anonymous === true;
  $('security-anonymous-chroot').checked = settings.anonymous_chroot === true;
  fillShares(shares, typeof settings.anonymous_chroot_share === 'string' ? settings.anonymous_chroot_share : '');
  syncDependentFields();
}

function collect() {
  const params = {
    user_chroot: $('security-user-chroot').checked,
    anonymous: $('security-anonymous').checked,
    anonymous_chroot: $('security-anonymous-chroot').checked,
    enable_umask: $('security-umask').checked,
  };
  const share = $('security-share').value;
  if (share !== '') {
    params.anonymous_chroot_share = share;
  }
  const problems = [];
  if (params.anonymous_chroot && share === '') {
    problems.push({ field: 'security-share', text: 'Choose the share that anonymous users are kept in.' });
  }
  return panel.reportProblems(problems) ? params : null;
}

async function load() {
  const [settings, shares] = await Promise.all([
    call(API, VERSION, 'get'),
    call(API, VERSION, 'list_ftp_share'),
  ]);
  if (!settings.ok) {
    panel.reportFailure(settings, 'Could not read the FTP security settings.');
    return false;
  }
  if (!shares.ok) {
    panel.reportFailure(shares, 'Could not list the shares.');
    return false;
  }
  fill(settings.data, Array.isArray(shares.data.share) ? shares.data.share : []);
  panel.loaded = true;
  return true;
}

function save() {
  return panel.saveSettings(collect, (params) => call(API, VERSION, 'set', params), load,
    'FTP security settings saved.');
}

export function setup() {
  $('security-anonymous-chroot').addEventListener('change', syncDependentFields);
  $('security-form').addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });
  $('security-reload').addEventListener('click', () => open());
  return { open, loaded: () => panel.loaded };
}

export async function open() {
  panel.clearMessages();
  await panel.busyWhile(load);
}
