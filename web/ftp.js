// FTP server panel: API "QARN.Core.VizoVuvo.FTP", version 3.
import { call } from './api.js';
import { $, readInteger, readPort, INT_MAX } from './panel.js';
import { SettingsForm, portMoveQuestion, register, switchOffQuestion } from './settings.js';
import { FTP_LABELS } from './labels.js';
import { ftpRuns, ftpsRuns, refreshStatus } from './status.js';

const API = 'QARN.Core.VizoVuvo.FTP';
const VERSION = 3;
const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
// A host name: dot-separated labels of letters, digits and hyphens, none
// beginning or ending with a hyphen; all digits and dots is an address.
const HOST_NAME = /^(?=.*[A-Za-z-])[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;


// The external address as last read: the host counts every "ext_ip" it is
// sent as a change and restarts the FTP services, so it is only sent when
// the person changed it.
let loadedExtIp = '';

function syncDependentFields() {
  const custom = $('ftp-passive-custom').checked;
  $('ftp-passive-first').disabled = !custom;
  $('ftp-passive-last').disabled = !custom;
  $('ftp-ext-ip').disabled = !$('ftp-use-ext-ip').checked;
  const limited = $('ftp-flow-ctrl').checked;
  $('ftp-max-upload').disabled = !limited;
  $('ftp-max-download').disabled = !limited;
}

function parseRange(text) {
  const match = /^(\d+):(\d+)$/.exec(String(text || ''));
  return match ? [match[1], match[2]] : ['', ''];
}

function fill(data) {
  $('ftp-enable-ftp').checked = data.enable_ftp === true;
  $('ftp-enable-ftps').checked = data.enable_ftps === true;
  $('ftp-portnum').value = data.portnum;
  const [first, last] = parseRange(data.custom_port);
  if (data.custom_port_range) {
    $('ftp-passive-custom').checked = true;
    $('ftp-passive-default-range').textContent = '';
    $('ftp-passive-first').value = first;
    $('ftp-passive-last').value = last;
  } else {
    $('ftp-passive-default').checked = true;
    $('ftp-passive-default-range').textContent = first ? `(${first}–${last})` : '';
    $('ftp-passive-first').value = first;
    $('ftp-passive-last').value = last;
  }
  $('ftp-use-ext-ip').checked = data.use_ext_ip === true;
  loadedExtIp = typeof data.ext_ip === 'string' ? data.ext_ip : '';
  $('ftp-ext-ip').value = loadedExtIp;
  $('ftp-timeout').value = data.timeout;
  $('ftp-utf8-mode').value = String(data.utf8_mode);
  $('ftp-enable-ascii').checked = data.enable_ascii === true;
  $('ftp-enable-fxp').checked = data.enable_fxp === true;
  $('ftp-flow-ctrl').checked = data.enable_flow_ctrl === true;
  $('ftp-max-upload').value = data.maxuploadrate;
  $('ftp-max-download').value = data.maxdownloadrate;
  $('ftp-max-conn').value = data.max_conn_per_ip;
  syncDependentFields();
}

// The "set" parameters from the form, or null after showing what is wrong.
function collect() {
  const problems = [];
  const params = {
    enable_ftp: $('ftp-enable-ftp').checked,
    enable_ftps: $('ftp-enable-ftps').checked,
  };
  params.portnum = readPort($('ftp-portnum'), 'Control port', problems);
  params.timeout = readInteger($('ftp-timeout'), 'Idle timeout', 0, INT_MAX, problems);

  params.custom_port_range = $('ftp-passive-custom').checked;
  if (params.custom_port_range) {
    const first = readPort($('ftp-passive-first'), 'First passive port', problems);
    const last = readPort($('ftp-passive-last'), 'Last passive port', problems);
    if (first !== null && last !== null) {
      if (first > last) {
        problems.push({ field: 'ftp-passive-first', text: 'The first passive port must not be above the last.' });
      } else {
        params.custom_port = `${first}:${last}`;
      }
    }
  }

  params.use_ext_ip = $('ftp-use-ext-ip').checked;
  const extIp = $('ftp-ext-ip').value.trim();
  if (extIp !== '' && !IPV4.test(extIp) && !HOST_NAME.test(extIp)) {
    problems.push({ field: 'ftp-ext-ip', text: 'External address: enter an IPv4 address such as 203.0.113.10 or a host name such as ftp.example.com.' });
  } else if (extIp === '' && params.use_ext_ip) {
    problems.push({ field: 'ftp-ext-ip', text: 'External address: enter the address to report.' });
  } else if (extIp !== '' && extIp !== loadedExtIp) {
    params.ext_ip = extIp;
  }

  params.utf8_mode = Number($('ftp-utf8-mode').value);
  params.enable_ascii = $('ftp-enable-ascii').checked;
  params.enable_fxp = $('ftp-enable-fxp').checked;
  params.enable_flow_ctrl = $('ftp-flow-ctrl').checked;
  params.maxuploadrate = readInteger($('ftp-max-upload'), 'Upload limit', 0, INT_MAX, problems);
  params.maxdownloadrate = readInteger($('ftp-max-download'), 'Download limit', 0, INT_MAX, problems);
  params.max_conn_per_ip = readInteger($('ftp-max-conn'), 'Connections per address', 0, INT_MAX, problems);
  return form.panel.reportProblems(problems) ? params : null;
}

// Moving the port of a running service or switching it off drops the
// clients connected to it: the person confirms that first.
function confirmChange(params, data) {
  const running = ftpRuns() || ftpsRuns();
  const switchedOff = (ftpRuns() && data.enable_ftp && !params.enable_ftp) ||
    (ftpsRuns() && data.enable_ftps && !params.enable_ftps);
  if (switchedOff) {
    return switchOffQuestion('Switch off a running service?', 'FTP or FTPS');
  }
  if (running && params.portnum !== data.portnum) {
    return portMoveQuestion('FTP', data.portnum, params.portnum);
  }
  return null;
}

const form = register(new SettingsForm({
  name: 'ftp',
  form: 'ftp-form',
  fieldForCode: { 1903: 'ftp-portnum', 1904: 'ftp-passive-first' },
  labels: FTP_LABELS,
  // "set" needs both switches; a range goes with its switch.
  required: ['enable_ftp', 'enable_ftps'],
  together: [['custom_port_range', 'custom_port'], ['use_ext_ip', 'ext_ip']],
  read: () => call(API, VERSION, 'get'),
  fill,
  collect,
  write: (params, ifMatch) => call(API, VERSION, 'set', params, { ifMatch }),
  confirm: confirmChange,
  afterRead: refreshStatus,
  savedText: 'FTP settings saved.',
  readFailure: 'Could not read the FTP settings.',
}));

export function setup() {
  for (const id of ['ftp-passive-default', 'ftp-passive-custom', 'ftp-use-ext-ip', 'ftp-flow-ctrl']) {
    $(id).addEventListener('change', syncDependentFields);
  }
  $('ftp-form').addEventListener('submit', (event) => {
    event.preventDefault();
    form.save();
  });
  $('ftp-reload').addEventListener('click', () => form.reloadClicked());
  return { open: () => form.open(), loaded: () => form.panel.loaded, dirty: () => form.dirty() };
}
