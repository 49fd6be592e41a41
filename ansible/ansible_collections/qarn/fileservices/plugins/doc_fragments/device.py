# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # What every module of the collection shares: how it reaches the device
    # and how it fails.
    DOCUMENTATION = r"""
options:
  revision_check:
    description:
      - Whether a write carries the revision that the module's read answered
        (C(If-Match)), so that a change made on the device in between fails
        the task with code 4120 instead of being overwritten.
      - C(false) writes over such a change.
      - Every module of the collection takes this option, so that
        C(module_defaults) for C(group/qarn.fileservices.all) may carry it;
        C(file_services_info) and C(session) write no settings and ignore it.
    type: bool
    default: true
author:
  - qarn-webapi maintainers
notes:
  - Runs on the control node over C(ansible_connection=ansible.netcommon.httpapi)
    with C(ansible_network_os=qarn.fileservices.webapi); the httpapi plugin
    C(qarn.fileservices.webapi) names the variables of the connection.
  - A failure names the device's code and the words that the device's admin
    page shows for it, and fails only that host.
"""
