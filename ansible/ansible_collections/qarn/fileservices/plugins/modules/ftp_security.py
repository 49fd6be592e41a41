#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: ftp_security
short_description: The FTP security options of a device
description:
  - Reads the FTP security options (C(QARN.Core.VizoVuvo.FTP.Security)
    version 1, method C(get)), compares them with the options that the task
    sets and sends C(set) with only the fields that differ.
  - Options that the task leaves out keep their values on the device.
  - The write carries the revision of the read (C(If-Match)) when the device
    offers one, so a change made on the device in between fails the task.
version_added: 1.0.0
extends_documentation_fragment:
  - qarn.fileservices.device
notes:
  - The device restarts the FTP services on every change.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  user_chroot:
    description: Confine local users to their home folders.
    type: bool
  anonymous:
    description: Allow anonymous FTP logins.
    type: bool
  anonymous_chroot:
    description:
      - Confine anonymous users to the share C(anonymous_chroot_share).
      - Needs a share, from this task or stored on the device.
    type: bool
  anonymous_chroot_share:
    description:
      - The share that confines anonymous users, at most 491 characters.
      - Refused (code 1905) while C(anonymous_chroot) is on when the user
        C(ftp) has no access to it.
    type: str
  enable_umask:
    description: The FTP umask (files 644, folders 755) on.
    type: bool
"""

EXAMPLES = r"""
- name: Anonymous logins, confined to the share "public"
  qarn.fileservices.ftp_security:
    anonymous: true
    anonymous_chroot: true
    anonymous_chroot_share: public

- name: Local users in their home folders, with the umask
  qarn.fileservices.ftp_security:
    user_chroot: true
    enable_umask: true
"""

RETURN = r"""
changed:
  description: Whether a write was needed (in check mode, would be needed).
  returned: always
  type: bool
changes:
  description: The fields that differed, with the values that were (or would be) sent.
  returned: always
  type: dict
  sample: {"anonymous": true}
settings:
  description:
    - The security options as the device reports them after the task (read
      back after a write); in check mode the options as they would be.
  returned: always
  type: dict
  sample:
    user_chroot: false
    anonymous: true
    anonymous_chroot: true
    anonymous_chroot_share: public
    enable_umask: false
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    device_arguments,
    SECURITY_API,
    Device,
    apply_settings,
    given_options,
)

SWITCHES = ('user_chroot', 'anonymous', 'anonymous_chroot', 'enable_umask')
FIELDS = SWITCHES + ('anonymous_chroot_share',)
# The device keeps the share name in 492 bytes with the terminator.
SHARE_MAX = 491


def validate(module, given):
    share = given.get('anonymous_chroot_share')
    if share is not None:
        if len(share.encode('utf-8')) > SHARE_MAX:
            module.fail_json(msg='anonymous_chroot_share must be at most %d bytes.' % SHARE_MAX)
        if any(ord(c) < 32 or ord(c) == 127 for c in share):
            module.fail_json(msg='anonymous_chroot_share must not hold control characters.')


def make_plan(module, given):
    def plan(current):
        wanted = dict(current)
        wanted.update(given)
        if wanted['anonymous_chroot'] and not wanted['anonymous_chroot_share']:
            module.fail_json(msg='anonymous_chroot_share is needed with anonymous_chroot: true: '
                                 'the device has no share stored.')
        changes = dict((name, wanted[name]) for name in FIELDS
                       if name in given and wanted[name] != current.get(name))
        return wanted, changes, dict(changes)
    return plan


def main():
    argument_spec = dict((name, dict(type='bool')) for name in SWITCHES)
    argument_spec['anonymous_chroot_share'] = dict(type='str')
    module = AnsibleModule(argument_spec=device_arguments(argument_spec), supports_check_mode=True)
    given = given_options(module, FIELDS)
    validate(module, given)
    device = Device(module)
    apply_settings(module, device, 'FTP security options', SECURITY_API, 1,
                   make_plan(module, given))


if __name__ == '__main__':
    main()
