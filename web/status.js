// The services' real state from the host's status route: whether FTP,
// FTPS and SFTP run now, shown on their panels and refreshed after every
// read and save; and, from /readyz, why the host is not ready when it is
// not (what a load balancer in front of it sees).
import { request, serviceStatus } from './api.js';
import { $, describeError, hostPort } from './panel.js';
import { expiryWarning } from './certificate.js';

let services = null;
let certificate = null;
let notReady = '';

const CHECK_NAMES = { stores: 'the stores', ftpd: 'FTP', 'ftpd-ssl': 'FTPS', sftp: 'SFTP' };

// The readiness checks that failed, in words; '' when the host is ready or
// its answer is not known (a failed status read says so already).
async function readReadiness() {
  const result = await request('/readyz', { method: 'GET', headers: {} });
  const data = result.ok ? result.data : null;
  if (!data || data.ready !== false || !Array.isArray(data.checks)) {
    return '';
  }
  const failed = data.checks.filter((check) => !check.ok)
    .map((check) => `${CHECK_NAMES[check.check] || check.check}: ${check.message}`);
  return `The host is not ready (its /readyz answers 503): ${failed.join('; ')}.`;
}

function runs(name) {
  return Boolean(services && services[name] && services[name].running);
}

function paused(name) {
  return Boolean(services && services[name] && services[name].paused);
}

// Plain FTP runs while "ftpd" runs with "ftpd-pure"; FTPS with "ftpd-ssl".
export function ftpRuns() {
  return runs('ftpd') && runs('ftpd-pure');
}
export function ftpsRuns() {
  return runs('ftpd') && runs('ftpd-ssl');
}
export function sftpRuns() {
  return runs('sftp');
}

function line(label, running, isPaused, daemon) {
  if (isPaused) {
    return `${label} is paused.`;
  }
  if (!running) {
    const why = daemon && daemon.start_error ? ` Its last start failed: ${daemon.start_error}` : '';
    return `${label} is not running.${why}`;
  }
  const where = daemon && daemon.port ? ` on ${hostPort(daemon.address, daemon.port)}` : '';
  return `${label} is running${where}.`;
}

function show() {
  const ftpDaemon = services.ftpd.daemon;
  $('ftp-state').textContent = [
    line('FTP', ftpRuns(), paused('ftpd') || paused('ftpd-pure'), ftpDaemon),
    line('FTPS', ftpsRuns(), paused('ftpd-ssl'), ftpDaemon),
    // The status names the certificate only while one is imported.
    certificate ? expiryWarning(certificate.days_left) : '',
    notReady,
  ].filter((text) => text !== '').join(' ');
  $('sftp-state').textContent = [line('The SFTP service', sftpRuns(), paused('sftp'), services.sftp.daemon),
    notReady].filter((text) => text !== '').join(' ');
}

export async function refreshStatus() {
  const [result, readiness] = await Promise.all([serviceStatus(), readReadiness()]);
  notReady = readiness;
  if (!result.ok || !result.data || !result.data.services) {
    services = null;
    const text = `The state of the services is not known. ${describeError(result, { reading: true })}`;
    $('ftp-state').textContent = text;
    $('sftp-state').textContent = text;
    return;
  }
  services = result.data.services;
  certificate = result.data.certificate || null;
  show();
}
