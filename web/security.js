// FTP security panel: API "QARN.Core.VizoVuvo.FTP.Security", version 1,
// with the shares from its "list_ftp_share".
import { call } from './api.js';
import { $ } from './panel.js';
import { SettingsForm, register } from './settings.js';
import { SECURITY_LABELS } from './labels.js';

const API = 'QARN.Core.VizoVuvo.FTP.Security';
const VERSION = 1;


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
  return form.panel.reportProblems(problems) ? params : null;
}

// The settings and the shares to choose from; the revision is the
// settings' own. A failed share list fails the read: a form without the
// stored share must not be saved.
async function read() {
  const [settings, shares] = await Promise.all([
    call(API, VERSION, 'get'),
    call(API, VERSION, 'list_ftp_share'),
  ]);
  if (!settings.ok) {
    return settings;
  }
  if (!shares.ok) {
    return shares;
  }
  const list = shares.data && Array.isArray(shares.data.share) ? shares.data.share : [];
  return { ok: true, data: settings.data, revision: settings.revision, extra: list };
}

const form = register(new SettingsForm({
  name: 'security',
  form: 'security-form',
  fieldForCode: { 1905: 'security-share' },
  labels: SECURITY_LABELS,
  together: [['anonymous_chroot', 'anonymous_chroot_share']],
  read,
  fill,
  collect,
  write: (params, ifMatch) => call(API, VERSION, 'set', params, { ifMatch }),
  savedText: 'FTP security settings saved.',
  readFailure: 'Could not read the FTP security settings or the list of shares.',
}));

export function setup() {
  $('security-anonymous-chroot').addEventListener('change', syncDependentFields);
  $('security-form').addEventListener('submit', (event) => {
    event.preventDefault();
    form.save();
  });
  $('security-reload').addEventListener('click', () => form.reloadClicked());
  return { open: () => form.open(), loaded: () => form.panel.loaded, dirty: () => form.dirty() };
}
