// The words for the settings' keys, as the forms name them: in a conflict
// ("control port (theirs 2121, yours 21)") and in the change log.

export const FTP_LABELS = {
  enable_ftp: 'FTP', enable_ftps: 'FTPS', portnum: 'control port', custom_port_range: 'custom passive range',
  custom_port: 'passive port range', use_ext_ip: 'report an external address', ext_ip: 'external address',
  timeout: 'idle timeout', utf8_mode: 'UTF-8 file names', enable_ascii: 'ASCII mode', enable_fxp: 'FXP',
  enable_flow_ctrl: 'rate limits', maxuploadrate: 'upload limit', maxdownloadrate: 'download limit',
  max_conn_per_ip: 'connections per address',
};

export const SECURITY_LABELS = {
  user_chroot: 'local user chroot', enable_umask: 'umask', anonymous: 'anonymous login',
  anonymous_chroot: 'anonymous chroot', anonymous_chroot_share: 'share for anonymous users',
};

export const SFTP_LABELS = { enable: 'SFTP switch', portnum: 'port' };

export const CHROOT_LABELS = { rules: 'rules' };

export const DEFENCE_LABELS = {
  enabled: 'bans switch', max_failures: 'refused logins that ban', window: 'window',
  ban_time: 'ban time', allow: 'allow list', max_startups: 'SFTP connections before login',
  per_source_max_startups: 'SFTP connections per address', max_auth_tries: 'SFTP password tries',
  login_grace_time: 'time for an SFTP login', ftp_max_clients: 'FTP clients in total',
  ftp_max_per_address: 'FTP clients per address',
};

// Each API of the settings by the panel that changes it, with its keys' words.
export const API_LABELS = {
  'QARN.Core.VizoVuvo.FTP': { panel: 'FTP', fields: FTP_LABELS },
  'QARN.Core.VizoVuvo.FTP.Security': { panel: 'FTP security', fields: SECURITY_LABELS },
  'QARN.Core.VizoVuvo.FTP.SFTP': { panel: 'SFTP', fields: SFTP_LABELS },
  'QARN.Core.VizoVuvo.FTP.ChrootUser': { panel: 'Chroot rules', fields: CHROOT_LABELS },
  // The administrator's other actions.
  defence: { panel: 'Defence', fields: DEFENCE_LABELS },
  bans: { panel: 'Bans', fields: { ban: 'ban' } },
  sessions: { panel: 'Sessions', fields: {} },
  passwords: { panel: 'Passwords', fields: {} },
  keys: { panel: 'SFTP keys', fields: { key: 'key' } },
  accounts: { panel: 'SFTP login methods', fields: { password_login: 'password login' } },
  authorities: { panel: 'SFTP authorities', fields: { key: 'authority' } },
  revoked: { panel: 'SFTP revoked keys', fields: { key: 'revoked key', krl: 'revocation list' } },
};

// The same words starting with a capital, as a heading of a value.
export function capitalized(text) {
  const words = String(text);
  return words.charAt(0).toUpperCase() + words.slice(1);
}
