#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sftp_authority
short_description: The SFTP user certificate authorities and revoked keys of a device
description:
  - Reads the device's list of user certificate authorities
    (C(GET /api/sftp/authorities)) or, with I(list=revoked), its list of
    revoked keys (C(GET /api/sftp/revoked)), compares it with the task and
    changes only what differs. It adds I(key) (C(POST)), removes it
    (C(DELETE .../FINGERPRINT)), and with I(exclusive) removes every other
    key of the list.
  - A certificate signed by an authority whose principal is an account's login
    logs in as that account; a revoked key or certificate is refused at every
    login, even where an account or an authority allows it.
  - Keys are compared by their SHA-256 fingerprint, as C(ssh-keygen -l) prints it.
  - Each write carries the revision of what was read (C(If-Match)).
  - The device checks every key as it does an account's. A private key,
    options, a weak or unknown type or a certificate fail the task with the
    device's words, and nothing is stored.
  - With I(krl) instead of I(key) (and I(list=revoked)) it manages the
    device's one key revocation list (the binary file of C(ssh-keygen -k)).
    I(state=present) uploads the file when the device holds another list or
    none (C(POST /api/sftp/revoked), the file in base64 as C(krl)), I(state=absent)
    removes the device's list when it is that file's
    (C(DELETE /api/sftp/revoked/krl)). Lists are compared by the SHA-256 of
    their bytes; a file that the device cannot read as a list fails the task
    with its words.
version_added: 1.3.0
extends_documentation_fragment:
  - qarn.fileservices.device
notes:
  - Removing an authority refuses its certificates from the next login on.
  - In check mode a key line that cannot be read as C(TYPE BASE64 [COMMENT])
    fails the task without sending it.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  key:
    description:
      - One public key line (C(TYPE BASE64 [COMMENT])), such as the C(.pub) file of the authority's key.
      - Required unless I(krl) is given; not with it.
    type: str
  krl:
    description:
      - The path on the controller of a key revocation list made by C(ssh-keygen -k), for I(list=revoked).
      - Not with I(key) or I(exclusive).
    type: path
  list:
    description: C(authorities), the user certificate authorities; C(revoked), the revoked keys.
    type: str
    choices: [authorities, revoked]
    default: authorities
  state:
    description: C(present) adds I(key) to the list when it lacks it; C(absent) removes it.
    type: str
    choices: [present, absent]
    default: present
  exclusive:
    description: With I(state=present), remove every other key of the list.
    type: bool
    default: false
"""

EXAMPLES = r"""
- name: Certificates of the company's user CA log in
  qarn.fileservices.sftp_authority:
    key: "{{ lookup('file', 'ca/user_ca.pub') }}"
    exclusive: true

- name: A lost laptop's key logs in nowhere
  qarn.fileservices.sftp_authority:
    list: revoked
    key: "{{ lookup('file', 'keys/lost_laptop.pub') }}"

- name: The company's revocation list is in force
  qarn.fileservices.sftp_authority:
    list: revoked
    krl: ca/revoked.krl
"""

RETURN = r"""
changed:
  description: Whether a write was needed (in check mode, would be needed).
  returned: always
  type: bool
fingerprint:
  description: The SHA-256 fingerprint of I(key); with I(krl), the SHA-256 of the file.
  returned: always
  type: str
krl:
  description: With I(krl), the device's key revocation list after the task (in check
    mode, as it would be) with C(sha256), C(bytes), C(added), C(entries); null when none.
  returned: when I(krl) is given
  type: dict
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
keys:
  description: The list as the device reports it after the task (in check mode,
    as it would be); each key with C(fingerprint), C(type), C(bits), C(comment), C(added).
  returned: always
  type: list
  elements: dict
"""

import base64
import hashlib

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six.moves.urllib.parse import quote
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    Device,
    device_arguments,
)
from ansible_collections.qarn.fileservices.plugins.module_utils.public_key import fingerprint

WORDS = {'authorities': 'the certificate authorities', 'revoked': 'the revoked keys'}


# The most a device takes (512 KiB decoded).
MAX_KRL_BYTES = 512 * 1024


def krl_text(krl):
    if not isinstance(krl, dict):
        return 'no key revocation list\n'
    entries = krl.get('entries')
    if not isinstance(entries, list):
        return 'key revocation list %s\n' % krl.get('sha256')
    return 'key revocation list %s, %d entries\n' % (krl.get('sha256'), len(entries))


def manage_krl(module, device):
    """The device's key revocation list brought to the file of `krl`."""
    if module.params['list'] != 'revoked':
        module.fail_json(msg='krl is a list of revoked keys: give list: revoked with it.')
    if module.params['exclusive']:
        module.fail_json(msg='exclusive is for keys, not with krl.')
    path = module.params['krl']
    try:
        with open(path, 'rb') as handle:
            content = handle.read(MAX_KRL_BYTES + 1)
    except (IOError, OSError) as exc:
        module.fail_json(msg='Cannot read the key revocation list %s: %s' % (path, exc))
    if len(content) > MAX_KRL_BYTES:
        module.fail_json(msg='The key revocation list %s is larger than %d KiB.'
                             % (path, MAX_KRL_BYTES // 1024))
    # As the device names a list: SHA-256 of its bytes, unpadded base64.
    sha256 = 'SHA256:' + base64.b64encode(hashlib.sha256(content).digest()).decode(
        'ascii').rstrip('=')
    answer = device.send('Cannot read the revoked keys', 'GET', '/api/sftp/revoked')
    data = answer.get('data')
    if not isinstance(data, dict) or 'krl' not in data:
        module.fail_json(msg='Cannot read the revoked keys: the device answered without its '
                             'key revocation list.')
    before = data.get('krl')
    held = isinstance(before, dict) and before.get('sha256') == sha256
    present = module.params['state'] == 'present'
    result = dict(changed=held != present, fingerprint=sha256, added=[], removed=[])
    after = before
    if result['changed'] and module.check_mode:
        after = dict(sha256=sha256, bytes=len(content)) if present else None
    elif result['changed'] and present:
        written = device.send('Cannot upload the key revocation list', 'POST',
                              '/api/sftp/revoked',
                              {'krl': base64.b64encode(content).decode('ascii')},
                              answer.get('etag'))
        after = (written.get('data') or {}).get('krl')
    elif result['changed']:
        device.send('Cannot remove the key revocation list', 'DELETE', '/api/sftp/revoked/krl',
                    None, answer.get('etag'))
        after = None
    if result['changed']:
        (result['added'] if present else result['removed']).append(sha256)
    result['krl'] = after
    if module._diff:
        result['diff'] = dict(before=krl_text(before), after=krl_text(after))
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=device_arguments(dict(
            key=dict(type='str', no_log=True),
            krl=dict(type='path'),
            list=dict(type='str', choices=['authorities', 'revoked'], default='authorities'),
            state=dict(type='str', choices=['present', 'absent'], default='present'),
            exclusive=dict(type='bool', default=False),
        )),
        required_one_of=[('key', 'krl')],
        mutually_exclusive=[('key', 'krl')],
        supports_check_mode=True)
    device = Device(module)
    if module.params['krl'] is not None:
        manage_krl(module, device)
        return
    name = module.params['list']
    what = WORDS[name]
    path = '/api/sftp/%s' % name
    line = module.params['key']
    state = module.params['state']
    answer = device.send('Cannot read %s' % what, 'GET', path)
    data = answer.get('data')
    etag = answer.get('etag')
    if not isinstance(data, dict) or not isinstance(data.get(name), list):
        module.fail_json(msg='Cannot read %s: the device answered without them.' % what)
    keys = data[name]
    stored = [key.get('fingerprint') for key in keys]
    wanted = fingerprint(line)
    if wanted is None and (module.check_mode or state == 'absent'):
        module.fail_json(msg='The key is not one line "TYPE BASE64 [COMMENT]" (such as a .pub '
                             'file).')
    result = dict(changed=False, fingerprint=wanted, added=[], removed=[])
    if state == 'present' and wanted not in stored:
        added = True
        if not module.check_mode:
            written = device.send('Cannot add the key to %s' % what, 'POST', path,
                                  {'key': line}, etag)
            reply = written.get('data') or {}
            wanted = reply.get('fingerprint') or wanted
            result['fingerprint'] = wanted
            etag = written.get('etag')
            added = reply.get('changed') is not False
        if added:
            result['changed'] = True
            result['added'].append(wanted)
    if state == 'absent':
        going = [wanted] if wanted in stored else []
    else:
        going = [print_ for print_ in stored if print_ != wanted] if module.params['exclusive'] \
            else []
    for print_ in going:
        if not module.check_mode:
            written = device.send('Cannot remove the key %s from %s' % (print_, what), 'DELETE',
                                  '%s/%s' % (path, quote(print_, safe='')), None, etag,
                                  changed=result['changed'])
            etag = written.get('etag')
        result['changed'] = True
        result['removed'].append(print_)
    if module.check_mode:
        after = [key for key in keys if key.get('fingerprint') not in result['removed']]
        after += [dict(fingerprint=print_, comment=' '.join(line.split()[2:]))
                  for print_ in result['added']]
    elif result['changed']:
        reread = device.send('Changed %s, but cannot read them back' % what, 'GET', path,
                             changed=True)
        after = (reread.get('data') or {}).get(name) or []
    else:
        after = keys
    result['keys'] = after
    if module._diff:
        result['diff'] = dict(
            before='\n'.join(key.get('fingerprint', '') for key in keys) + '\n',
            after='\n'.join(key.get('fingerprint', '') for key in after) + '\n')
    module.exit_json(**result)


if __name__ == '__main__':
    main()
