#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: sftp
short_description: The SFTP service of a device
description:
  - Reads the SFTP settings (C(QARN.Core.VizoVuvo.FTP.SFTP) version 1,
    method C(get)), compares them with the options that the task sets and
    sends C(set) only when something differs.
  - Options that the task leaves out keep their values on the device.
  - The write carries the revision of the read (C(If-Match)) when the device
    offers one, so a change made on the device in between fails the task.
version_added: 1.0.0
extends_documentation_fragment:
  - qarn.fileservices.device
notes:
  - The device reports C(enable) as whether the service runs now.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  enable:
    description: The SFTP service on.
    type: bool
  portnum:
    description: The SFTP port, 1 to 65535. Refused (code 1951) when another service holds it.
    type: int
"""

EXAMPLES = r"""
- name: SFTP on port 2222
  qarn.fileservices.sftp:
    enable: true
    portnum: 2222

- name: SFTP off
  qarn.fileservices.sftp:
    enable: false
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
  sample: {"enable": true, "portnum": 2222}
settings:
  description:
    - The SFTP settings as the device reports them after the task (read back
      after a write); in check mode the settings as they would be.
  returned: always
  type: dict
  sample: {"enable": true, "portnum": 2222}
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    device_arguments,
    SFTP_API,
    Device,
    apply_settings,
    check_range,
    given_options,
)

FIELDS = ('enable', 'portnum')


def plan(given):
    def planner(current):
        wanted = dict(current)
        wanted.update(given)
        changes = dict((name, wanted[name]) for name in FIELDS
                       if name in given and wanted[name] != current.get(name))
        params = dict(enable=wanted['enable'])
        params.update(changes)
        return wanted, changes, params
    return planner


def main():
    module = AnsibleModule(
        argument_spec=device_arguments(dict(enable=dict(type='bool'), portnum=dict(type='int'))),
        supports_check_mode=True)
    given = given_options(module, FIELDS)
    check_range(module, 'portnum', given.get('portnum'), 1, 65535)
    device = Device(module)
    apply_settings(module, device, 'SFTP settings', SFTP_API, 1, plan(given))


if __name__ == '__main__':
    main()
