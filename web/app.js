// The page's frame: the token prompt, the tabs and the panels behind them.
import { acceptToken, forgetToken, setTokenRefusedHandler, takeTokenFromLocation, token } from './api.js';
import { $ } from './panel.js';
import { setupDialog } from './dialog.js';
import * as ftp from './ftp.js';
import * as security from './security.js';
import * as sftp from './sftp.js';
import * as chroot from './chroot.js';
import * as defence from './defence.js';

const panels = {
  ftp: ftp.setup(),
  security: security.setup(),
  sftp: sftp.setup(),
  chroot: chroot.setup(),
  defence: defence.setup(),
};
const tabs = Array.from(document.querySelectorAll('[role="tab"]'));
let current = 'ftp';

function selectTab(name, { focus = false } = {}) {
  current = name;
  for (const tab of tabs) {
    const selected = tab.dataset.panel === name;
    tab.setAttribute('aria-selected', selected ? 'true' : 'false');
    tab.tabIndex = selected ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !selected;
    if (selected && focus) {
      tab.focus();
    }
  }
  sessionStorage.setItem('qarn-webapi-panel', name);
  panels[name].open();
}

// Arrow keys, Home and End move between the tabs (the usual tab list keys);
// Tab leaves the list for the panel.
function onTabKey(event) {
  const index = tabs.indexOf(event.currentTarget);
  const moves = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: tabs.length - 1 };
  if (!(event.key in moves)) {
    return;
  }
  event.preventDefault();
  const next = tabs[(moves[event.key] + tabs.length) % tabs.length];
  selectTab(next.dataset.panel, { focus: true });
}

function showTokenPrompt(message) {
  $('app-view').hidden = true;
  $('forget-token').hidden = true;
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
  selectTab(current);
}

function start() {
  setupDialog();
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
