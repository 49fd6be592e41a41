# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The action of every module of the collection. Before the module runs, the
task hands its own host's token, address and TLS settings to the persistent
connection as a ticket, and the module's requests name that ticket; the
ticket is closed when the task ends.

Ansible keys a persistent connection by address, ansible_port and user, not
by inventory host: inventory names that share a device's address and port
share one connection, and each task that starts sets that connection's
options to its own host's. Requests that took the token or address from the
connection's options would go out with whichever host's task started last;
through the ticket each request carries its own task's.

The first task claims the connection for its device's address; a task of a
host whose device has another address but shares the connection fails, with
nothing read or written."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.connection import Connection, ConnectionError
from ansible.plugins.action.normal import ActionModule as NormalAction
from ansible_collections.qarn.fileservices.plugins.plugin_utils.token import find_token

# The variable through which the module learns its task's ticket.
TICKET_VARIABLE = 'QARN_WEBAPI_TICKET'


class ActionModule(NormalAction):
    _ticket = None

    def run(self, tmp=None, task_vars=None):
        socket_path = getattr(self._connection, '_socket_path', None)
        if not socket_path or getattr(self._connection, 'transport', None) != \
                'ansible.netcommon.httpapi':
            # No connection of the collection's: the module says what is missing.
            return super(ActionModule, self).run(tmp, task_vars)
        refusal = self._open_ticket(Connection(socket_path), task_vars or {})
        if refusal:
            # Named as a module run names it, so that the play's end closes
            # the connection also when no module of this host ran on it.
            self._task.args['_ansible_socket'] = socket_path
            return dict(failed=True, changed=False, msg=refusal)
        try:
            return super(ActionModule, self).run(tmp, task_vars)
        finally:
            try:
                Connection(socket_path).close_ticket(self._ticket)
            except ConnectionError:
                pass  # the connection is gone, and its tickets with it
            self._ticket = None

    def _compute_environment_string(self, raw_environment_out=None):
        text = super(ActionModule, self)._compute_environment_string(raw_environment_out)
        if not self._ticket:
            return text
        ticket = self._connection._shell.env_prefix(**{TICKET_VARIABLE: self._ticket})
        return ('%s %s' % (ticket, text)).strip()

    def _request(self):
        """What this task's own host variables give for its requests."""
        connection = self._connection
        url = to_text(connection._url)
        token_file = None
        httpapi = getattr(connection, 'httpapi', None)
        if httpapi is not None:
            token_file = httpapi.get_option('token_file')
        request = dict(url=url, token=find_token(connection.get_option('password'), token_file),
                       validate_certs=connection.get_option('validate_certs'),
                       use_proxy=connection.get_option('use_proxy'),
                       timeout=connection.get_option('persistent_command_timeout'),
                       ca_path=None)
        try:
            # ansible.netcommon 5.2 and later have it.
            request['ca_path'] = connection.get_option('ca_path')
        except KeyError:
            pass
        return request

    def _open_ticket(self, connection, task_vars):
        """None when the connection took this task's ticket; else why not."""
        host = to_text(task_vars.get('inventory_hostname', self._play_context.remote_addr))
        try:
            request = self._request()
        except AnsibleError as exc:
            return to_text(exc)
        except Exception as exc:  # the connection's options are not complete
            return 'Cannot tell which device the task is for: %s' % to_text(exc)
        try:
            answer = connection.open_ticket(host, request)
        except ConnectionError as exc:
            return 'Cannot check the connection to %s: %s' % (request['url'], to_text(exc))
        if answer.get('granted'):
            self._ticket = answer.get('ticket')
            return None
        return shared_connection_text(host, request['url'], answer.get('owner'), answer.get('url'))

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
