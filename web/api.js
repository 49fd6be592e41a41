// The access token and the calls to the web host's /api routes.
//
// The token arrives in the URL fragment that `qarn-webapi serve` prints
// (#token=HEX); a fragment never reaches a server log. The page keeps it in
// sessionStorage for the tab's life and drops it from the address bar.

const TOKEN_KEY = 'qarn-webapi-token';
const TOKEN_PATTERN = /^[0-9a-f]{64}$/i;

// Called when the host refuses the token (HTTP 401); set by the page.
let onTokenRefused = () => {};

export function setTokenRefusedHandler(handler) {
  onTokenRefused = handler;
}

export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export function forgetToken() {
  sessionStorage.removeItem(TOKEN_KEY);
}

// Takes a token typed by a person: the bare hex text, or a whole URL or
// fragment that holds "token=HEX". Returns false when none is found.
export function acceptToken(text) {
  const trimmed = String(text || '').trim();
  const found = /(?:^|[#&?])token=([0-9a-f]+)/i.exec(trimmed);
  const candidate = found ? found[1] : trimmed;
  if (!TOKEN_PATTERN.test(candidate)) {
    return false;
  }
  sessionStorage.setItem(TOKEN_KEY, candidate.toLowerCase());
  return true;
}

// Moves a token from the URL fragment into sessionStorage and removes the
// fragment from the address bar and the history entry. True when the
// fragment held a well-formed token.
export function takeTokenFromLocation() {
  const fragment = window.location.hash.replace(/^#/, '');
  if (!fragment) {
    return false;
  }
  const params = new URLSearchParams(fragment);
  if (!params.has('token')) {
    return false;
  }
  const taken = acceptToken(params.get('token'));
  history.replaceState(null, '', window.location.pathname + window.location.search);
  return taken;
}

// The outcome of one call: {ok: true, data, revision, warnings} or {ok: false, code,
// message, field, status}. code is the module's or the host's error code; 0 when
// the server could not be reached or gave no envelope. revision is the
// answer's ETag: of a read, what it read; of a write, the state after it.
// With `ifMatch` a write is made only while the settings are still at that
// revision; otherwise the host answers 412 (code 4120) and writes nothing.
export async function call(api, version, method, params = {}, { ifMatch = '' } = {}) {
  const url = `/api/${encodeURIComponent(api)}/${version}/${encodeURIComponent(method)}`;
  const headers = { 'Content-Type': 'application/json' };
  if (ifMatch) {
    headers['If-Match'] = ifMatch;
  }
  return request(url, { method: 'POST', headers, body: JSON.stringify(params) });
}

// The services' states: {ok: true, data: {live, services: {ftpd: {enabled,
// running, paused, daemon?}, ...}}} or a failure as from call().
export function serviceStatus() {
  return request('/api/status', { method: 'GET', headers: {} });
}

// A host route beside the API table (/api/sessions, /api/activity, ...):
// `query` an object of text fields for a GET, a POST without a body.
export function route(method, path, query = {}) {
  const fields = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== '' && value !== undefined && value !== null) {
      fields.append(key, String(value));
    }
  }
  const text = fields.toString();
  return request(text ? `${path}?${text}` : path, { method, headers: {} });
}

// The host's own counters as /metrics gives them to Prometheus (the text
// format): {ok: true, text} or a failure as from call().
export async function metricsText() {
  const current = token();
  if (!current) {
    onTokenRefused();
    return { ok: false, code: 4010, message: 'no token' };
  }
  try {
    const response = await fetch('/metrics', {
      method: 'GET',
      headers: { Authorization: `Bearer ${current}` },
      cache: 'no-store',
      credentials: 'omit',
    });
    if (response.status === 401) {
      onTokenRefused();
      return { ok: false, code: 4010, message: '' };
    }
    if (!response.ok) {
      return { ok: false, code: 0, message: `HTTP ${response.status}`, status: response.status };
    }
    return { ok: true, text: await response.text() };
  } catch (error) {
    return { ok: false, code: 0, message: 'unreachable' };
  }
}

// The last good read of each list path: the URL read (with its query) and
// the ETag its answer carried, so that a later probe asks only whether it
// changed.
const lastReads = new Map();

function pathOf(url) {
  return url.split('?')[0];
}

// Whether the last good read under `path` still holds: true when the host
// answers 304 to its ETag, false when it changed, failed, or was never read.
export async function unchangedSince(path) {
  const last = lastReads.get(path);
  const current = token();
  if (!last || !current) {
    return false;
  }
  try {
    const response = await fetch(last.url, {
      method: 'GET',
      headers: { Authorization: `Bearer ${current}`, 'If-None-Match': last.tag },
      cache: 'no-store',
      credentials: 'omit',
    });
    return response.status === 304;
  } catch (error) {
    return false;
  }
}

// One request to an /api route with the token; the outcome as from call().
export async function request(url, options) {
  const current = token();
  if (!current) {
    onTokenRefused();
    return { ok: false, code: 4010, message: 'no token' };
  }
  // A read that fails leaves nothing to compare with: the next probe reads again.
  if (options.method === 'GET') {
    lastReads.delete(pathOf(url));
  }
  let response;
  try {
    response = await fetch(url, {
      ...options,
      headers: { ...options.headers, Authorization: `Bearer ${current}` },
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (error) {
    return { ok: false, code: 0, message: 'unreachable' };
  }
  let envelope = null;
  try {
    envelope = await response.json();
  } catch (error) {
    envelope = null;
  }
  if (response.status === 401) {
    onTokenRefused();
    return { ok: false, code: 4010, message: '' };
  }
  if (envelope && envelope.success === true) {
    if (options.method === 'GET' && response.headers.get('ETag')) {
      lastReads.set(pathOf(url), { url, tag: response.headers.get('ETag') });
    }
    // A write's answer may carry warnings beside its data: what the live
    // daemons make of the stored settings.
    const warnings = Array.isArray(envelope.warnings) ? envelope.warnings : [];
    return { ok: true, data: envelope.data, revision: response.headers.get('ETag') || '', warnings };
  }
  if (envelope && envelope.success === false && envelope.error && Number.isInteger(envelope.error.code)) {
    const message = envelope.message || envelope.error.message || '';
    // A host refusal may name the request's key that it concerns.
    const field = typeof envelope.error.field === 'string' ? envelope.error.field : '';
    return { ok: false, code: envelope.error.code, message, field, status: response.status };
  }
  return { ok: false, code: 0, message: `HTTP ${response.status}`, status: response.status };
}
