// Downloads of what a log panel's filters show, as CSV or JSON lines: the
// host streams every matching record; the page saves the answer as a file.
import { token } from './api.js';

// The download of `path` with the filters `query` in `format` ("csv",
// "jsonl"); the outcome as the API's calls give it, so that a refusal shows
// the server's words at the field it names.
export async function downloadLog(path, query, format) {
  const fields = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== '' && value !== undefined && value !== null) {
      fields.append(key, String(value));
    }
  }
  fields.append('format', format);
  const current = token();
  if (!current) {
    return { ok: false, code: 4010, message: 'no token' };
  }
  let response;
  try {
    response = await fetch(`${path}?${fields}`, {
      headers: { Authorization: `Bearer ${current}` },
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch (error) {
    return { ok: false, code: 0, message: 'unreachable' };
  }
  if (!response.ok) {
    let envelope = null;
    try {
      envelope = await response.json();
    } catch (error) {
      envelope = null;
    }
    const error = envelope && envelope.error;
    if (error && Number.isInteger(error.code)) {
      return {
        ok: false, code: error.code, message: error.message || '',
        field: typeof error.field === 'string' ? error.field : '', status: response.status,
      };
    }
    return { ok: false, code: 0, message: `HTTP ${response.status}`, status: response.status };
  }
  let blob;
  try {
    blob = await response.blob();
  } catch (error) {
    // The host resets the connection when it cannot read the log to its
    // end: a cut file is never saved as if it were whole.
    return { ok: false, code: 0, message: 'the download broke off before its end' };
  }
  const name = /filename="([^"]+)"/.exec(response.headers.get('Content-Disposition') || '');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name ? name[1] : `log.${format}`;
  link.hidden = true;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return { ok: true, data: { bytes: blob.size } };
}
