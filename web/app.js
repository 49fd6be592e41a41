// The page's frame: the token prompt, the tabs and the panels behind them.
import { acceptToken, forgetToken, setTokenRefusedHandler, takeTokenFromLocation, token } from './api.js';
import { $ } from './panel.js';
import { setupDialog } from './dialog.js';
import * as ftp from './ftp.js';
import * as security from './security.js';
import * as sftp from './sftp.js';
import * as chroot from './chroot.js';
import * as sessions from './sessions.js';
import * as activity from './activity.js';
import * as changes from './changes.js';
import * as defence from './defence.js';
import * as certificate from './certificate.js';
import { setupZoneSwitch } from './time.js';

const panels = {
  ftp: ftp.setup(),
  security: security.setup(),
  sftp: sftp.setup(),
  chroot: chroot.setup(),
  sessions: sessions.setup(),
  activity: activity.setup(),
  changes: changes.setup(),
  defence: defence.setup(),
  certificate: certificate.setup(),
};
const tabs = Array.from(document.querySelectorAll('[role="tab"]'));
let current = 'ftp';

function selectTab(name, { focus = false } = {}) {
  current = name;
  // The log panels take the width of a wide window; the forms keep theirs.
  $('app-view').dataset.panel = name;
  for (const tab of tabs) {
    const selected = tab.dataset.panel === name;
    tab.setAttribute('aria-selected', selected ? 'true' : 'false');
    tab.tabIndex = selected ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !selected;
    if (selected && focus) {
      tab.focus();
    }
  }
  // Each list of tabs (settings, activity) stays reachable with Tab: when
  // none of its tabs is selected, its first one takes the focus.
  for (const list of document.querySelectorAll('[role="tablist"]')) {
    const own = tabs.filter((tab) => list.contains(tab));
    if (own.length && !own.some((tab) => tab.getAttribute('aria-selected') === 'true')) {
      own[0].tabIndex = 0;
    }
  }
  sessionStorage.setItem('qarn-webapi-panel', name);
  panels[name].open();
}

// Arrow keys, Home and End move between the tabs of one list (the usual tab
// list keys); Tab leaves the list for the next list or the panel.
function onTabKey(event) {
  const list = event.currentTarget.closest('[role="tablist"]');
  const own = tabs.filter((tab) => list.contains(tab));
  const index = own.indexOf(event.currentTarget);
  const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: own.length - 1 };
  if (!(event.key in moves)) {
    return;
  }
  event.preventDefault();
  const next = own[(moves[event.key] + own.length) % own.length];
  selectTab(next.dataset.panel, { focus: true });
}

function showTokenPrompt(message) {
  $('app-view').hidden = true;
  $('forget-token').hidden = true;
  $('zone-switch').hidden = true;
  $('token-view').hidden = false;
  $('token-error').textContent = message || '';
  $('token-input').value = '';
  $('token-input').setAttribute('aria-invalid', message ? 'true' : 'false');
  $('token-input').focus();
}

function showApp() {
  $('token-view').hidden = true;
  $('app-view').hidden = false;
  $('forget-token').hidden = false;
  $('zone-switch').hidden = false;
  selectTab(current);
}

function start() {
  setupDialog();
  setupZoneSwitch();
  // Leaving or reloading the page while a panel holds unsaved edits asks
  // first; switching tabs keeps them (a panel with edits is not read again).
  window.addEventListener('beforeunload', (event) => {
    if (Object.values(panels).some((panel) => panel.dirty())) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  for (const tab of tabs) {
    tab.addEventListener('click', () => selectTab(tab.dataset.panel));
    tab.addEventListener('keydown', onTabKey);
  }
  const remembered = sessionStorage.getItem('qarn-webapi-panel');
  if (remembered && remembered in panels) {
    current = remembered;
  }
  setTokenRefusedHandler(() => {
    forgetToken();
    showTokenPrompt('The server refused the token. Enter the token from the start line of qarn-webapi serve.');
  });
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!acceptToken($('token-input').value)) {
      $('token-error').textContent = 'A token is 64 hexadecimal characters, as in #token=... of the start line.';
      $('token-input').setAttribute('aria-invalid', 'true');
      $('token-input').focus();
      return;
    }
    showApp();
  });
  $('forget-token').addEventListener('click', () => {
    forgetToken();
    showTokenPrompt('');
  });

  // A URL with a new token pasted into this tab changes only the fragment:
  // the document stays, so the token is taken from the change.
  window.addEventListener('hashchange', () => {
    if (takeTokenFromLocation()) {
      showApp();
    }
  });

  takeTokenFromLocation();
  if (token()) {
    showApp();
  } else {
    showTokenPrompt('');
  }
}

start();
