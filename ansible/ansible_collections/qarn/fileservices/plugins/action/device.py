# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The action of every module of the collection: before the module runs, the
task's host claims the persistent connection for its own device, and the
task fails, with nothing read or written, when the connection serves another
device.

Ansible keys a persistent connection by address, ansible_port and user, not
by inventory host: two devices on one address that differ only in
ansible_httpapi_port share one connection, and each task that starts sets
that connection's options to its own host's, so a module's requests could
reach the device of whichever host set them last."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.connection import Connection, ConnectionError
from ansible.plugins.action.normal import ActionModule as NormalAction


class ActionModule(NormalAction):
    def run(self, tmp=None, task_vars=None):
        refusal = self._claim_connection(task_vars or {})
        if refusal:
            return dict(failed=True, changed=False, msg=refusal)
        return super(ActionModule, self).run(tmp, task_vars)

    def _claim_connection(self, task_vars):
        """None when the persistent connection is this host's device's (or
        there is none: the module then says what is missing); else why not."""
        socket_path = getattr(self._connection, '_socket_path', None)
        if not socket_path or getattr(self._connection, 'transport', None) != \
                'ansible.netcommon.httpapi':
            return None
        host = to_text(task_vars.get('inventory_hostname', self._play_context.remote_addr))
        try:
            # The address this task's own variables give, as the connection
            # plugin builds it.
            url = to_text(self._connection._url)
        except Exception as exc:  # the connection's options are not complete
            return 'Cannot tell which device the task is for: %s' % to_text(exc)
        try:
            answer = Connection(socket_path).claim_connection(host, url)
        except ConnectionError as exc:
            return 'Cannot check the connection to %s: %s' % (url, to_text(exc))
        if answer.get('granted'):
            return None
        return shared_connection_text(host, url, answer.get('owner'), answer.get('url'))


def shared_connection_text(host, url, owner, owner_url):
    """The words of a refused task: which device the connection serves, and
    the variable that gives each device its own connection."""
    port = url.rsplit(':', 1)[-1]
    other = '%s (%s)' % (owner, owner_url) if owner else owner_url
    return ('The persistent connection that %s (%s) would use already serves another '
            'device, %s: Ansible keys persistent connections by address, ansible_port and '
            'user, so hosts that share an address and differ only in ansible_httpapi_port '
            'share one connection. Set ansible_port to the device\'s port (ansible_port: %s '
            'for %s) on every host that shares the address. Nothing was read or written.'
            % (host, url, other, port, host))
