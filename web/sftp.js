// SFTP panel: API "QARN.Core.VizoVuvo.FTP.SFTP", version 1.
import { call } from './api.js';
import { $, markDirty, readPort } from './panel.js';
import * as keys from './keys.js';
import { SettingsForm, portMoveQuestion, register, switchOffQuestion } from './settings.js';
import { SFTP_LABELS } from './labels.js';
import { refreshStatus, sftpRuns } from './status.js';

const API = 'QARN.Core.VizoVuvo.FTP.SFTP';
const VERSION = 1;

function fill(data) {
  // "enable" is whether the service runs now, not only its stored switch;
  // the line below the switch comes from the status route.
  $('sftp-enable').checked = data.enable === true;
  $('sftp-portnum').value = data.portnum;
}

function collect() {
  const problems = [];
  const params = { enable: $('sftp-enable').checked };
  params.portnum = readPort($('sftp-portnum'), 'Port', problems);
  return form.panel.reportProblems(problems) ? params : null;
}

function confirmChange(params, data) {
  if (!sftpRuns()) {
    return null;
  }
  if (!params.enable) {
    return switchOffQuestion('Switch off SFTP?', 'SFTP');
  }
  if (params.portnum !== data.portnum) {
    return portMoveQuestion('SFTP', data.portnum, params.portnum);
  }
  return null;
}

const form = register(new SettingsForm({
  name: 'sftp',
  form: 'sftp-form',
  fieldForCode: { 1951: 'sftp-portnum' },
  labels: SFTP_LABELS,
  required: ['enable'],
  read: () => call(API, VERSION, 'get'),
  fill,
  collect,
  write: (params, ifMatch) => call(API, VERSION, 'set', params, { ifMatch }),
  confirm: confirmChange,
  afterRead: refreshStatus,
  savedText: 'SFTP settings saved.',
  readFailure: 'Could not read the SFTP settings.',
}));

// The tab's mark speaks for the settings form and the key logins together;
// the mark beside Save for the form alone.
function showDirty() {
  markDirty('sftp', form.dirty());
  const any = form.dirty() || keys.dirty();
  $('tab-sftp-dirty').hidden = !any;
  $('tab-sftp').classList.toggle('has-edits', any);
}
form.showDirty = showDirty;

export function setup() {
  keys.setup(showDirty);
  $('sftp-form').addEventListener('submit', (event) => {
    event.preventDefault();
    form.save();
  });
  $('sftp-reload').addEventListener('click', () => form.reloadClicked());
  return {
    open: () => Promise.all([form.open(), keys.open()]),
    loaded: () => form.panel.loaded,
    dirty: () => form.dirty() || keys.dirty(),
  };
}
