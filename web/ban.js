// A ban by hand (POST /api/bans), asked for first with the address named;
// the policy's ban time applies. Answers whether the address was banned.
import { request } from './api.js';
import { ask } from './dialog.js';
import { describeError } from './panel.js';

export async function banAddress(panel, address, title, words, confirm) {
  const yes = await ask(title, words, confirm);
  if (!yes) {
    return false;
  }
  const result = await request('/api/bans', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ address }),
  });
  if (result.ok) {
    panel.status.textContent = `${address} is banned from the FTP, FTPS and SFTP ports.`;
    return true;
  }
  panel.alert.textContent = `Could not ban ${address}. ${describeError(result)}`;
  return false;
}
