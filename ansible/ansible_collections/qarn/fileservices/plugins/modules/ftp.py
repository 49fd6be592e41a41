#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: ftp
short_description: The FTP and FTPS server settings of a device
description:
  - Reads the FTP settings of the device (C(QARN.Core.VizoVuvo.FTP) version 3,
    method C(get)), compares them with the options that the task sets and
    sends C(set) only when something differs, with only the fields that
    differ (and the two service switches, which the device always needs).
  - Options that the task leaves out keep their values on the device.
  - The write carries the revision of the read (C(If-Match)) when the device
    offers one, so a change made on the device in between fails the task.
  - A refused value fails the task with the device's code and the words of
    the admin page, for example C(1903) for a control port that another
    service holds.
version_added: 1.0.0
extends_documentation_fragment:
  - qarn.fileservices.device
notes:
  - The device restarts the FTP services on every change.
  - The external address is sent only when it differs from the stored one,
    since the device counts every address it receives as a change.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  enable_ftp:
    description: Plain FTP service on.
    type: bool
  enable_ftps:
    description: FTP over explicit TLS (FTPS) on.
    type: bool
  portnum:
    description: The control port, 1 to 65535. Refused (code 1903) when another service holds it.
    type: int
  timeout:
    description: Idle timeout in seconds, 0 or more.
    type: int
  custom_port_range:
    description:
      - C(true) uses the passive port range C(custom_port); C(false) the device's default range.
      - Turning it on needs C(custom_port) unless a custom range is stored already.
    type: bool
  custom_port:
    description:
      - The passive port range C(FIRST:LAST), both from 1 to 65535, FIRST not above LAST.
      - Needs C(custom_port_range=true) in the same task. Refused (code 1904)
        when another service holds a port of the range.
    type: str
  use_ext_ip:
    description: Report C(ext_ip) to passive-mode clients.
    type: bool
  ext_ip:
    description:
      - The external IPv4 address to report, such as C(203.0.113.10), or a host
        name of at most 15 characters, such as C(ftp.example.com), which the
        device looks up for each new client.
      - Needed when C(use_ext_ip=true) and the device has no address stored.
    type: str
  enable_fxp:
    description: FXP (server-to-server transfers) on.
    type: bool
  enable_fips:
    description: FIPS mode on.
    type: bool
  enable_ascii:
    description: ASCII transfer mode on.
    type: bool
  enable_flow_ctrl:
    description: Rate limits C(maxuploadrate) and C(maxdownloadrate) on.
    type: bool
  maxuploadrate:
    description: Upload limit in KB/s, 0 for none.
    type: int
  maxdownloadrate:
    description: Download limit in KB/s, 0 for none.
    type: int
  max_conn_per_ip:
    description: Connections per client address, 0 for no limit.
    type: int
  utf8_mode:
    description: UTF-8 file names. C(0) off, C(1) automatic, C(2) always.
    type: int
    choices: [0, 1, 2]
"""

EXAMPLES = r"""
- name: FTP and FTPS on port 2121 with a custom passive range
  qarn.fileservices.ftp:
    enable_ftp: true
    enable_ftps: true
    portnum: 2121
    custom_port_range: true
    custom_port: "50000:50100"
    utf8_mode: 2

- name: Rate limits only; every other setting stays as it is
  qarn.fileservices.ftp:
    enable_flow_ctrl: true
    maxuploadrate: 2048
    maxdownloadrate: 4096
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
  sample: {"portnum": 2121}
settings:
  description:
    - The FTP settings as the device reports them after the task (read back
      after a write); in check mode the settings as they would be.
  returned: always
  type: dict
  sample:
    enable_ftp: true
    enable_ftps: false
    portnum: 21
    timeout: 300
    custom_port_range: false
    custom_port: "55536:55899"
    use_ext_ip: false
    ext_ip: ""
    enable_fxp: false
    enable_fips: false
    enable_ascii: false
    enable_flow_ctrl: false
    maxuploadrate: 0
    maxdownloadrate: 0
    max_conn_per_ip: 10
    utf8_mode: 1
"""

import ipaddress
import re

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.common.text.converters import to_text
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    device_arguments,
    FTP_API,
    FTP_VERSION,
    INT_MAX,
    Device,
    apply_settings,
    check_range,
    given_options,
)

SWITCHES = ('enable_ftp', 'enable_ftps', 'custom_port_range', 'use_ext_ip', 'enable_fxp',
            'enable_fips', 'enable_ascii', 'enable_flow_ctrl')
NUMBERS = ('portnum', 'timeout', 'maxuploadrate', 'maxdownloadrate', 'max_conn_per_ip',
           'utf8_mode')
FIELDS = SWITCHES + NUMBERS + ('custom_port', 'ext_ip')
RANGE = re.compile(r'^\s*(\d{1,5})\s*:\s*(\d{1,5})\s*$')


def normalized_range(module, text):
    """custom_port as the device answers it, FIRST:LAST in plain decimal."""
    found = RANGE.match(text)
    if not found:
        module.fail_json(msg='custom_port must be FIRST:LAST, such as 50000:50100, not %r.' % text)
    first, last = int(found.group(1)), int(found.group(2))
    check_range(module, 'The first passive port', first, 1, 65535)
    check_range(module, 'The last passive port', last, 1, 65535)
    if first > last:
        module.fail_json(msg='The first passive port (%d) must not be above the last (%d).'
                         % (first, last))
    return '%d:%d' % (first, last)


# A host name: dot-separated labels of letters, digits and hyphens, none
# beginning or ending with a hyphen; all digits and dots is an address.
HOST_LABEL = re.compile(r'^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$')
# The device keeps at most 15 characters of the external address.
EXT_IP_MAX = 15


def normalized_address(module, text):
    address = to_text(text).strip()
    try:
        return str(ipaddress.IPv4Address(address))
    except ValueError:
        pass
    if (address and re.search(r'[^0-9.]', address) and
            all(HOST_LABEL.match(label) for label in address.split('.'))):
        if len(address) > EXT_IP_MAX:
            module.fail_json(msg='ext_ip %r is longer than the %d characters the device keeps.'
                             % (text, EXT_IP_MAX))
        return address
    module.fail_json(msg='ext_ip must be an IPv4 address such as 203.0.113.10 or a host name '
                     'such as ftp.example.com, not %r.' % text)


def validate(module, given):
    check_range(module, 'portnum', given.get('portnum'), 1, 65535)
    for name in ('timeout', 'maxuploadrate', 'maxdownloadrate', 'max_conn_per_ip'):
        check_range(module, name, given.get(name), 0, INT_MAX)
    if 'custom_port' in given:
        if given.get('custom_port_range') is not True:
            module.fail_json(msg='custom_port needs custom_port_range: true in the same task.')
        given['custom_port'] = normalized_range(module, given['custom_port'])
    if 'ext_ip' in given:
        given['ext_ip'] = normalized_address(module, given['ext_ip'])


def make_plan(module, given):
    def plan(current):
        wanted = dict(current)
        wanted.update(given)
        if wanted['custom_port_range'] and not current['custom_port_range'] \
                and 'custom_port' not in given:
            module.fail_json(msg='custom_port is needed to turn custom_port_range on: the device '
                                 'has no custom passive range stored.')
        if wanted['use_ext_ip'] and not wanted['ext_ip']:
            module.fail_json(msg='ext_ip is needed with use_ext_ip: true: the device has no '
                                 'external address stored.')
        if not wanted['custom_port_range']:
            # Without a custom range the device answers its default range.
            wanted['custom_port'] = current['custom_port']
        changes = dict((name, wanted[name]) for name in FIELDS
                       if name in given and wanted[name] != current.get(name))
        params = dict(enable_ftp=wanted['enable_ftp'], enable_ftps=wanted['enable_ftps'])
        params.update(changes)
        if 'custom_port' in changes or 'custom_port_range' in changes:
            params['custom_port_range'] = wanted['custom_port_range']
            if wanted['custom_port_range']:
                params['custom_port'] = wanted['custom_port']
        return wanted, changes, params
    return plan


def main():
    argument_spec = dict((name, dict(type='bool')) for name in SWITCHES)
    argument_spec.update((name, dict(type='int')) for name in NUMBERS)
    argument_spec['utf8_mode']['choices'] = [0, 1, 2]
    argument_spec['custom_port'] = dict(type='str')
    argument_spec['ext_ip'] = dict(type='str')
    module = AnsibleModule(argument_spec=device_arguments(argument_spec), supports_check_mode=True)
    given = given_options(module, FIELDS)
    validate(module, given)
    device = Device(module)
    apply_settings(module, device, 'FTP settings', FTP_API, FTP_VERSION, make_plan(module, given))


if __name__ == '__main__':
    main()
