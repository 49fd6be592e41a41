# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the modules share: the calls to the device through the httpapi
plugin qarn.fileservices.webapi, and the read, compare, write flow of a
settings object."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.module_utils.connection import Connection, ConnectionError

FTP_API = 'QARN.Core.VizoVuvo.FTP'
FTP_VERSION = 3
SECURITY_API = 'QARN.Core.VizoVuvo.FTP.Security'
SFTP_API = 'QARN.Core.VizoVuvo.FTP.SFTP'
CHROOT_API = 'QARN.Core.VizoVuvo.FTP.ChrootUser'
CHROOT_VERSION = 2

# The largest value of the device's 32-bit settings.
INT_MAX = 2147483647

# The task's ticket at the persistent connection, set by the action
# qarn.fileservices.device: the connection sends each request with the token
# and address of this task's own host.
TICKET_VARIABLE = 'QARN_WEBAPI_TICKET'


# The options that every module of the collection takes (documented in the
# fragment qarn.fileservices.device), so that module_defaults for the group
# qarn.fileservices.all may carry them.
SHARED_OPTIONS = dict(
    revision_check=dict(type='bool', default=True),
)


def device_arguments(spec):
    """A module's argument spec with the options that every module takes."""
    spec = dict(spec)
    spec.update(SHARED_OPTIONS)
    return spec


class Device(object):
    """The device behind the task's persistent connection. Every failure
    ends the module with fail_json: the message says what was being done
    and carries the code with its words."""

    def __init__(self, module):
        self.module = module
        if not module._socket_path:
            module.fail_json(
                msg='This module talks to the device over the httpapi connection: set '
                    'ansible_connection=ansible.netcommon.httpapi and '
                    'ansible_network_os=qarn.fileservices.webapi for the host.')
        self._connection = Connection(module._socket_path)
        self._ticket = os.environ.get(TICKET_VARIABLE)

    def call(self, doing, api, version, method, params=None, if_match=None, changed=False):
        """The answer's {'data', 'etag'}; params None makes it a read.
        `changed` says, for a failure, whether the task already changed the
        device."""
        try:
            return self._connection.webapi_call(api, version, method, params, if_match,
                                                ticket=self._ticket)
        except ConnectionError as exc:
            # The device's code where there is one; the connection's own
            # failures carry 0 or a JSON-RPC code below 0.
            code = getattr(exc, 'code', None)
            extra = dict(code=code) if isinstance(code, int) and code > 0 else {}
            self.module.fail_json(msg='%s: %s' % (doing, exc), changed=changed, **extra)

    def route(self, doing, verb, path, changed=False):
        """The data of a host route beside the API table (GET /api/sessions)."""
        try:
            return self.send_route(verb, path)
        except ConnectionError as exc:
            code = getattr(exc, 'code', None)
            extra = dict(code=code) if isinstance(code, int) and code > 0 else {}
            self.module.fail_json(msg='%s: %s' % (doing, exc), changed=changed, **extra)

    def send_route(self, verb, path):
        """The data of a host route; raises ConnectionError, whose code is the
        device's where it answered one."""
        return self._connection.webapi_route(verb, path, ticket=self._ticket).get('data')

    def send(self, doing, verb, path, params=None, etag=None, changed=False):
        """A host route with a JSON body and a revision: its {'data', 'etag'}.
        The revision goes as If-Match unless the task turned revision_check
        off. `changed` says, for a failure, whether the task already changed
        the device."""
        if not self.module.params.get('revision_check', True):
            etag = None
        try:
            return self._connection.webapi_send(verb, path, params, etag, ticket=self._ticket)
        except ConnectionError as exc:
            code = getattr(exc, 'code', None)
            extra = dict(code=code) if isinstance(code, int) and code > 0 else {}
            self.module.fail_json(msg='%s: %s' % (doing, exc), changed=changed, **extra)

    def read(self, doing, api, version, method, changed=False):
        answer = self.call(doing, api, version, method, changed=changed)
        if not isinstance(answer.get('data'), dict):
            self.module.fail_json(msg='%s: the device answered without its settings.' % doing,
                                  changed=changed)
        return answer['data'], answer.get('etag')

    def write(self, doing, api, version, method, params, etag):
        """Sends the write with If-Match when the read carried a revision,
        unless the task turned revision_check off."""
        if not self.module.params.get('revision_check', True):
            etag = None
        return self.call(doing, api, version, method, params, if_match=etag)


def given_options(module, names):
    """The options of `names` that the task sets (not None)."""
    return dict((name, module.params[name]) for name in names if module.params[name] is not None)


def check_range(module, name, value, low, high):
    if value is not None and not low <= value <= high:
        module.fail_json(msg='%s must be from %d to %d, not %d.' % (name, low, high, value))


def apply_settings(module, device, what, api, version, plan):
    """The flow of a settings object: read it, let `plan(current)` name the
    wanted settings and the write's parameters, write only when something
    differs (not in check mode), read again and report.

    plan returns (wanted, changes, params): wanted is the whole object as it
    should be, changes the fields that differ from current, params the write
    request (used only when changes is not empty)."""
    current, etag = device.read('Cannot read the %s' % what, api, version, 'get')
    wanted, changes, params = plan(current)
    result = dict(changed=bool(changes), changes=changes, settings=current)
    if changes:
        result['settings'] = wanted
        if not module.check_mode:
            device.write('Cannot save the %s' % what, api, version, 'set', params, etag)
            after, _ = device.read('Saved the %s, but cannot read them back' % what,
                                   api, version, 'get', changed=True)
            result['settings'] = after
            kept_not = sorted(name for name in changes if after.get(name) != wanted[name])
            if kept_not:
                module.warn('The device saved the %s but reports other values for %s than '
                            'were sent; the next run will try again.'
                            % (what, ', '.join('%s (%r, not %r)' % (name, after.get(name),
                                                                     wanted[name])
                                               for name in kept_not)))
        if module._diff:
            result['diff'] = dict(before=current, after=result['settings'])
    module.exit_json(**result)
