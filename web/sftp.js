// SFTP panel: API "QARN.Core.VizoVuvo.FTP.SFTP", version 1.
import { call } from './api.js';
import { $, Panel, readPort } from './panel.js';

const API = 'QARN.Core.VizoVuvo.FTP.SFTP';
const VERSION = 1;

const panel = new Panel('sftp', { 1951: 'sftp-portnum' });

function fill(data) {
  // "enable" is whether the service runs now, not only its stored switch.
  $('sftp-enable').checked = data.enable === true;
  $('sftp-state').textContent = data.enable ? 'The SFTP service is running.' : 'The SFTP service is not running.';
  $('sftp-portnum').value = data.portnum;
}

function collect() {
  const problems = [];
  const params = { enable: $('sftp-enable').checked };
  params.portnum = readPort($('sftp-portnum'), 'Port', problems);
  return panel.reportProblems(problems) ? params : null;
}

function load() {
  return panel.loadSettings(() => call(API, VERSION, 'get'), fill, 'Could not read the SFTP settings.');
}

function save() {
  return panel.saveSettings(collect, (params) => call(API, VERSION, 'set', params), load,
    'SFTP settings saved.');
}

export function setup() {
  $('sftp-form').addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });
  $('sftp-reload').addEventListener('click', () => open());
  return { open, loaded: () => panel.loaded };
}

export async function open() {
  panel.clearMessages();
  await panel.busyWhile(load);
}
