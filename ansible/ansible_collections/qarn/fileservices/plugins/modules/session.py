#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: session
short_description: Ends the open FTP, FTPS and SFTP sessions of a login
description:
  - Lists the device's open sessions and ends each one of I(login) (over
    I(protocol) only, when given). The device checks each session's process
    before it signals it, so only its own daemons' sessions are ended.
  - In check mode nothing is ended; the result says which sessions would be.
version_added: "1.1.0"
options:
  login:
    description: The login whose sessions end.
    type: str
    required: true
  protocol:
    description: Only the sessions over this protocol.
    type: str
    choices: [ftp, ftps, sftp]
  state:
    description: C(absent) ends the sessions.
    type: str
    choices: [absent]
    default: absent
extends_documentation_fragment:
  - qarn.fileservices.device
"""

EXAMPLES = r"""
- name: End every session of alice
  qarn.fileservices.session:
    login: alice
    state: absent
"""

RETURN = r"""
closed:
  description: The ids of the sessions that were ended (in check mode, that would be).
  returned: always
  type: list
  elements: str
  sample: ["4711"]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    Device,
    device_arguments,
)


def main():
    module = AnsibleModule(
        argument_spec=device_arguments(dict(
            login=dict(type='str', required=True),
            protocol=dict(type='str', choices=['ftp', 'ftps', 'sftp']),
            state=dict(type='str', choices=['absent'], default='absent'),
        )),
        supports_check_mode=True)
    device = Device(module)
    data = device.route('Cannot read the open sessions', 'GET', '/api/sessions')
    sessions = data.get('sessions') if isinstance(data, dict) else None
    if not isinstance(sessions, list):
        module.fail_json(msg='Cannot read the open sessions: the device answered without them.')
    login = module.params['login']
    protocol = module.params['protocol']
    ids = [str(s.get('id')) for s in sessions
           if isinstance(s, dict) and s.get('login') == login and
           (protocol is None or s.get('protocol') == protocol)]
    closed = []
    for session_id in ids:
        if module.check_mode:
            closed.append(session_id)
            continue
        if not session_id.isdigit():
            module.fail_json(msg='The device listed a session id that is not a number: %r'
                             % session_id, changed=bool(closed), closed=closed)
        # A session that ended meanwhile (4041) is no failure: it is gone.
        try:
            device.send_route('POST', '/api/sessions/%s/close' % session_id)
            closed.append(session_id)
        except Exception as exc:  # ConnectionError carries the device's code
            if getattr(exc, 'code', None) != 4041:
                module.fail_json(msg='Cannot end the session %s of %s: %s'
                                 % (session_id, login, exc), changed=bool(closed), closed=closed)
    module.exit_json(changed=bool(closed), closed=closed)


if __name__ == '__main__':
    main()
