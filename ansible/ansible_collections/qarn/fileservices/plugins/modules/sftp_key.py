#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sftp_key
short_description: The SFTP public keys and the password login of a device account
description:
  - Reads the keys of the account I(login) (C(GET /api/accounts/LOGIN/keys)),
    compares them with the task and changes only what differs. It adds I(key)
    (C(POST .../keys)), removes it (C(DELETE .../keys/FINGERPRINT)), removes
    every other key with I(exclusive), and turns the password login on or off
    (C(POST .../login)).
  - Keys are compared by their SHA-256 fingerprint, as C(ssh-keygen -l)
    prints it; a key's comment does not make it another key.
  - A new key is added before any other is removed and the password login is
    turned off last, so that the account is never left without the way in
    that the task keeps.
  - Each write carries the revision of what was read (C(If-Match)), so a change
    made on the device in between fails the task.
  - The device checks every key. A private key, options before the key
    (C(command=), C(from=), ...), a weak or unknown type, a certificate, an
    unknown login or the anonymous FTP account fail the task with the
    device's words; nothing is stored then.
version_added: 1.3.0
extends_documentation_fragment:
  - qarn.fileservices.device
notes:
  - A removed key ends the open SFTP sessions that logged in with it.
  - In check mode a key line that cannot be read as C(TYPE BASE64 [COMMENT])
    fails the task without sending it; every other check is the device's.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  login:
    description: The device account.
    type: str
    required: true
  key:
    description:
      - One line of an C(authorized_keys) file (the content of a C(.pub)
        file), without options.
      - Required with I(state=absent) and with I(exclusive).
    type: str
  state:
    description: C(present) adds I(key) when the account lacks it; C(absent) removes it.
    type: str
    choices: [present, absent]
    default: present
  exclusive:
    description: With I(state=present), remove every key of the account but I(key).
    type: bool
    default: false
  password_login:
    description:
      - Whether the account's password logs in (SFTP, FTP and FTPS). Left as
        it is when not given.
      - An account without a password login, a key or a certificate cannot log
        in at all; the task then warns in the device's words.
    type: bool
"""

EXAMPLES = r"""
- name: Alice logs in with her laptop's key
  qarn.fileservices.sftp_key:
    login: alice
    key: "{{ lookup('file', 'keys/alice_laptop.pub') }}"

- name: Only this key, and no password
  qarn.fileservices.sftp_key:
    login: backup
    key: "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGk2mP7Jkz0P4z2m9M2lQy9mZ2u1k5m3b8n8r6vA0Ybc backup@host"
    exclusive: true
    password_login: false

- name: The old key no longer logs in
  qarn.fileservices.sftp_key:
    login: alice
    key: "{{ lookup('file', 'keys/alice_old.pub') }}"
    state: absent
"""

RETURN = r"""
changed:
  description: Whether a write was needed (in check mode, would be needed).
  returned: always
  type: bool
fingerprint:
  description: The SHA-256 fingerprint of I(key).
  returned: when I(key) is given
  type: str
  sample: SHA256:Mk0LNoHFl3JrU4zzQqXw/u/OBoWdqucw///DKo67Ikg
added:
  description: The fingerprint of the key that was (or would be) added.
  returned: always
  type: list
  elements: str
removed:
  description: The fingerprints of the keys that were (or would be) removed.
  returned: always
  type: list
  elements: str
account:
  description:
    - The account as the device reports it after the task (in check mode, as
      it would be), with C(login), C(has_password), C(password_login) and C(keys),
      each key with C(fingerprint), C(type), C(bits), C(comment) and C(added).
  returned: always
  type: dict
warnings:
  description: What the device said of the account's ways in after the task.
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six.moves.urllib.parse import quote
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    Device,
    device_arguments,
)
from ansible_collections.qarn.fileservices.plugins.module_utils.public_key import fingerprint


def account_path(login, rest):
    return '/api/accounts/%s/%s' % (quote(login, safe=''), rest)


def shown(account):
    """The account as the diff shows it: its method and its keys' prints."""
    return dict(password_login=account.get('password_login'),
                keys=['%s %s' % (key.get('fingerprint'), key.get('comment') or '')
                      for key in account.get('keys', [])])


def main():
    module = AnsibleModule(
        argument_spec=device_arguments(dict(
            login=dict(type='str', required=True),
            # A private key given here by mistake is no line of any log.
            key=dict(type='str', no_log=True),
            state=dict(type='str', choices=['present', 'absent'], default='present'),
            exclusive=dict(type='bool', default=False),
            password_login=dict(type='bool'),
        )),
        required_if=[('state', 'absent', ['key']), ('exclusive', True, ['key'])],
        supports_check_mode=True)
    device = Device(module)
    login = module.params['login']
    line = module.params['key']
    state = module.params['state']
    answer = device.send('Cannot read the keys of %s' % login, 'GET', account_path(login, 'keys'))
    account = answer.get('data')
    etag = answer.get('etag')
    if not isinstance(account, dict) or not isinstance(account.get('keys'), list):
        module.fail_json(msg='Cannot read the keys of %s: the device answered without them.'
                         % login)
    before = shown(account)
    stored = [key.get('fingerprint') for key in account['keys']]
    wanted_print = fingerprint(line) if line is not None else None
    if line is not None and wanted_print is None and (module.check_mode or state == 'absent'):
        module.fail_json(msg='The key of %s is not one line "TYPE BASE64 [COMMENT]" of an '
                             'authorized_keys file (such as a .pub file).' % login)

    result = dict(changed=False, added=[], removed=[], warnings=account.get('warnings') or [])
    if line is not None:
        result['fingerprint'] = wanted_print

    # Add first: a key that the device refuses fails the task before
    # anything else changes.
    if state == 'present' and line is not None and wanted_print not in stored:
        added = True
        if not module.check_mode:
            written = device.send('Cannot add the key to %s' % login, 'POST',
                                  account_path(login, 'keys'), {'key': line}, etag)
            data = written.get('data') or {}
            wanted_print = data.get('fingerprint') or wanted_print
            result['fingerprint'] = wanted_print
            etag = written.get('etag')
            # The device's fingerprint is the one that counts: a line that
            # was not read here may still be a key the account holds.
            added = data.get('changed') is not False
        if added:
            result['changed'] = True
            result['added'].append(wanted_print)
    going = []
    if state == 'absent' and wanted_print in stored:
        going = [wanted_print]
    elif state == 'present' and module.params['exclusive']:
        going = [print_ for print_ in stored if print_ != wanted_print]
    for print_ in going:
        if not module.check_mode:
            written = device.send('Cannot remove the key %s of %s' % (print_, login), 'DELETE',
                                  account_path(login, 'keys/%s' % quote(print_, safe='')),
                                  None, etag, changed=result['changed'])
            etag = written.get('etag')
            result['warnings'] = (written.get('data') or {}).get('warnings') or []
        result['changed'] = True
        result['removed'].append(print_)
    wanted_login = module.params['password_login']
    if wanted_login is not None and wanted_login != account.get('password_login'):
        if not module.check_mode:
            written = device.send('Cannot turn the password login of %s %s' %
                                  (login, 'on' if wanted_login else 'off'), 'POST',
                                  account_path(login, 'login'),
                                  {'password_login': wanted_login}, etag,
                                  changed=result['changed'])
            result['warnings'] = (written.get('data') or {}).get('warnings') or []
        result['changed'] = True

    if module.check_mode:
        after = dict(account)
        keys = [key for key in account['keys'] if key.get('fingerprint') not in result['removed']]
        for print_ in result['added']:
            keys.append(dict(fingerprint=print_, comment=' '.join(line.split()[2:])))
        after['keys'] = keys
        if wanted_login is not None:
            after['password_login'] = wanted_login
        result['account'] = after
    elif result['changed']:
        reread = device.send('Changed the keys of %s, but cannot read them back' % login, 'GET',
                             account_path(login, 'keys'), changed=True)
        result['account'] = reread.get('data')
        result['warnings'] = (result['account'] or {}).get('warnings') or result['warnings']
    else:
        result['account'] = account
    for text in result['warnings']:
        module.warn(text)
    if module._diff:
        result['diff'] = dict(before=before, after=shown(result['account'] or {}))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
