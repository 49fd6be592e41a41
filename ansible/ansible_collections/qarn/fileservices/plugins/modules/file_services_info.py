#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: file_services_info
short_description: All file-service settings of a device in one result
description:
  - Reads the FTP settings (C(QARN.Core.VizoVuvo.FTP) version 3), the FTP
    security options, the SFTP settings and the FTP chroot rules, and
    returns them in one result. Changes nothing.
version_added: 1.0.0
extends_documentation_fragment:
  - qarn.fileservices.device
attributes:
  check_mode:
    support: full
options: {}
"""

EXAMPLES = r"""
- name: Read the file services of every device
  qarn.fileservices.file_services_info:
  register: services

- name: Show each device's FTP port
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }}: FTP on port {{ services.ftp.portnum }}"
"""

RETURN = r"""
ftp:
  description: The FTP settings, as the module M(qarn.fileservices.ftp) takes them.
  returned: always
  type: dict
  sample: {"enable_ftp": true, "enable_ftps": false, "portnum": 21, "utf8_mode": 1}
ftp_security:
  description: The FTP security options, as M(qarn.fileservices.ftp_security) takes them.
  returned: always
  type: dict
  sample: {"user_chroot": false, "anonymous": false, "anonymous_chroot": false,
           "anonymous_chroot_share": "", "enable_umask": false}
sftp:
  description: The SFTP settings; C(enable) says whether the service runs now.
  returned: always
  type: dict
  sample: {"enable": false, "portnum": 22}
ftp_chroot:
  description: The FTP chroot rules, C(total) and C(rules) with C(path_exist) for each.
  returned: always
  type: dict
  sample: {"total": 1, "rules": [{"type": "user", "name": "alice", "path": "/home",
                                   "path_exist": true}]}
sessions:
  description: The number of open sessions per protocol (C(ftp), C(ftps), C(sftp)).
  returned: always
  type: dict
  sample: {"ftp": 1, "ftps": 0, "sftp": 2}
revisions:
  description:
    - The revision (ETag) of each of the four reads, by the keys above, for
      the devices that offer revisions; empty otherwise.
  returned: always
  type: dict
  sample: {"ftp": "\"5d41402abc4b2a76\""}
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    device_arguments,
    CHROOT_API,
    CHROOT_VERSION,
    FTP_API,
    FTP_VERSION,
    SECURITY_API,
    SFTP_API,
    Device,
)

READS = (
    ('ftp', 'FTP settings', FTP_API, FTP_VERSION, 'get'),
    ('ftp_security', 'FTP security options', SECURITY_API, 1, 'get'),
    ('sftp', 'SFTP settings', SFTP_API, 1, 'get'),
    ('ftp_chroot', 'FTP chroot rules', CHROOT_API, CHROOT_VERSION, 'load'),
)


def main():
    module = AnsibleModule(argument_spec=device_arguments({}), supports_check_mode=True)
    device = Device(module)
    result = dict(changed=False, revisions={})
    for key, what, api, version, method in READS:
        result[key], etag = device.read('Cannot read the %s' % what, api, version, method)
        if etag:
            result['revisions'][key] = etag
    sessions = device.route('Cannot read the open sessions', 'GET', '/api/sessions')
    counts = sessions.get('counts') if isinstance(sessions, dict) else None
    if not isinstance(counts, dict):
        module.fail_json(msg='Cannot read the open sessions: the device answered without counts.')
    result['sessions'] = counts
    module.exit_json(**result)


if __name__ == '__main__':
    main()
