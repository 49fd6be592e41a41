# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # What every module of the collection shares: how it reaches the device
    # and how it fails.
    DOCUMENTATION = r"""
options: {}
author:
  - qarn-webapi maintainers
notes:
  - Runs on the control node over C(ansible_connection=ansible.netcommon.httpapi)
    with C(ansible_network_os=qarn.fileservices.webapi); the httpapi plugin
    C(qarn.fileservices.webapi) names the variables of the connection.
  - A failure names the device's code and the words that the device's admin
    page shows for it, and fails only that host.
"""
