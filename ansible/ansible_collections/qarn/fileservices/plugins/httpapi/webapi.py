# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: webapi
short_description: The web API of a device's file services (qarn-webapi serve)
description:
  - Talks to the C(/api) routes of C(qarn-webapi serve) for the modules of
    the C(qarn.fileservices) collection, over the C(ansible.netcommon.httpapi)
    connection.
  - The base URL comes from C(ansible_host), C(ansible_httpapi_port),
    C(ansible_httpapi_use_ssl) and C(ansible_httpapi_validate_certs).
  - Every request carries the device's access token in the C(Authorization)
    header, as C(Bearer TOKEN). The token is C(ansible_httpapi_pass) when
    that is set, else the content of the file that C(token_file) names (the
    server keeps it in C(run/webapi.token) under the device root).
  - Token, address and TLS settings are those of the task's own inventory
    host, for every request. The action of the collection's modules hands
    them to the connection as a ticket when the task starts, and the
    module's requests name that ticket. Inventory hosts that share one
    persistent connection therefore never send each other's token.
  - Reads are sent as C(GET), writes as C(POST) with the parameters as a JSON
    body. When a read answer carries an C(ETag), the module's write sends it
    back as C(If-Match), so that a change made on the device in between fails
    the write instead of being overwritten.
  - Error answers, of the settings module (19xx) and of the web host (4xxx,
    5xxx), fail the task with the code and the words that the device's admin
    page shows for it.
  - A persistent connection serves one device. The first task claims it for
    its device's address; a task of a host whose device has another address
    but shares the connection (same address, C(ansible_port) and user) fails
    before anything is read or written.
version_added: 1.0.0
author:
  - qarn-webapi maintainers
options:
  token_file:
    description:
      - A file that holds the access token (64 hexadecimal digits), read on
        the control node.
      - Used only when C(ansible_httpapi_pass) is not set.
    type: path
    vars:
      - name: qarn_token_file
"""

import json
import secrets
import ssl

from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.connection import ConnectionError
from ansible.module_utils.six.moves import http_client
from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import quote
from ansible.module_utils.urls import open_url
from ansible_collections.ansible.netcommon.plugins.plugin_utils.httpapi_base import HttpApiBase
from ansible_collections.qarn.fileservices.plugins.module_utils.codes import (
    UNREACHABLE_TEXT,
    describe_code,
)

# Tickets of tasks that ended without closing theirs (a killed worker) are
# dropped, oldest first, beyond this many.
TICKET_LIMIT = 4096

NO_TICKET_TEXT = (
    'The request names no ticket of this connection: the modules of qarn.fileservices run '
    'through their action qarn.fileservices.device, which hands the task\'s own token and '
    'address to the connection. Nothing was sent.')


class HttpApi(HttpApiBase):
    def __init__(self, connection):
        super(HttpApi, self).__init__(connection)
        # The address of the device that this connection serves, set by the
        # first open_ticket (the action of every module of the collection).
        self._device_url = None
        self._device_host = None
        # ticket -> the request settings of one running task's host.
        self._tickets = {}

    def open_ticket(self, host, request):
        """Opens a ticket for a task of inventory host `host`. `request` holds
        what that host's own variables give: url, token, validate_certs,
        use_proxy, timeout and ca_path. Granted when no other device's
        address claimed the connection before: {'granted': True, 'ticket': T};
        else the answer names the address it serves and the host that
        claimed it."""
        url = request.get('url')
        if self._device_url is None:
            self._device_url = url
            self._device_host = host
        if self._device_url != url:
            return {'granted': False, 'owner': self._device_host, 'url': self._device_url}
        while len(self._tickets) >= TICKET_LIMIT:
            del self._tickets[next(iter(self._tickets))]
        ticket = secrets.token_hex(16)
        self._tickets[ticket] = dict(request, host=host)
        return {'granted': True, 'ticket': ticket}

    def close_ticket(self, ticket):
        """Forgets a ticket when its task ends."""
        self._tickets.pop(ticket, None)
        return {}

    def login(self, username, password):
        # The token is fixed per device and taken per task from its host's
        # variables (open_ticket); nothing to exchange.
        return None

    def update_auth(self, response, response_text):
        # The server sets no cookies; the bearer token stays as it is.
        return None

    def handle_httperror(self, exc):
        # Every error answer carries the host's envelope: hand it back as the
        # answer so that its code is reported, and never retry (a wrong token
        # stays wrong).
        return exc

    def send_request(self, data, **message_kwargs):
        """One call of the device's API: message_kwargs api, version, method,
        if_match and ticket; data is the parameter object (None for none)."""
        return self.webapi_call(message_kwargs['api'], message_kwargs['version'],
                                message_kwargs['method'], data, message_kwargs.get('if_match'),
                                message_kwargs.get('ticket'))

    def webapi_call(self, api, version, method, params=None, if_match=None, ticket=None):
        """Calls METHOD of API VERSION for the task of `ticket`. Reads (params
        None) go as GET, writes as POST with the JSON body. Returns
        {'data': ..., 'etag': ... or None}; raises ConnectionError with the
        code and its words on an error answer."""
        request = self._request_of(ticket)
        path = '/api/%s/%d/%s' % (quote(api, safe='.'), int(version), quote(method, safe='_'))
        headers = {'Accept': 'application/json'}
        if params is None:
            body = None
            verb = 'GET'
        else:
            body = json.dumps(params)
            verb = 'POST'
            headers['Content-Type'] = 'application/json'
        if if_match:
            headers['If-Match'] = if_match
        return self._send(request, verb, path, body, headers, reading=params is None)

    def webapi_route(self, verb, path, ticket=None):
        """A route of the host beside the API table (/api/sessions, ...),
        without a body, for the task of `ticket`. Returns {'data': ...,
        'etag': None}; raises ConnectionError as webapi_call does."""
        request = self._request_of(ticket)
        answer = self._send(request, verb, path, None, {'Accept': 'application/json'},
                            reading=verb == 'GET')
        answer['etag'] = None
        return answer

    def webapi_send(self, verb, path, params=None, if_match=None, ticket=None):
        """A route of the host beside the API table that may take a JSON body
        (`params`, None for none) and a revision (`if_match`), for the task of
        `ticket`. Returns {'data': ..., 'etag': ... or None}; raises
        ConnectionError as webapi_call does."""
        request = self._request_of(ticket)
        headers = {'Accept': 'application/json'}
        body = None
        if params is not None:
            body = json.dumps(params)
            headers['Content-Type'] = 'application/json'
        if if_match:
            headers['If-Match'] = if_match
        return self._send(request, verb, path, body, headers, reading=verb == 'GET')

    def _request_of(self, ticket):
        request = self._tickets.get(ticket) if ticket else None
        if request is None or request.get('url') != self._device_url:
            raise ConnectionError(NO_TICKET_TEXT, code=0)
        return request

    def _send(self, request, verb, path, body, headers, reading):
        # The task's own address, token and TLS settings; never the shared
        # connection's options, which the last task to start has set.
        url = request['url'] + path
        headers = dict(headers, Authorization='Bearer %s' % request['token'])
        try:
            response = open_url(url, data=body, headers=headers, method=verb,
                                use_proxy=request.get('use_proxy', True),
                                timeout=request.get('timeout') or 30,
                                validate_certs=request.get('validate_certs', True),
                                ca_path=request.get('ca_path'), follow_redirects='none',
                                force_basic_auth=False, use_netrc=False)
        except HTTPError as exc:
            # An error status: the body is the host's envelope.
            response = exc
        except URLError as exc:
            raise ConnectionError(failure_text(verb, url, exc.reason), code=0)
        except (OSError, http_client.HTTPException) as exc:
            raise ConnectionError(failure_text(verb, url, exc), code=0)
        try:
            status = getattr(response, 'status', None) or getattr(response, 'code', 0)
            text = to_text(response.read(), errors='replace')
            etag = response.headers.get('ETag') if response.headers is not None else None
        except (OSError, http_client.HTTPException) as exc:
            raise ConnectionError(failure_text(verb, url, exc), code=0)
        finally:
            response.close()
        return self._decode(status, etag, text, reading)

    @staticmethod
    def _decode(status, etag, text, reading):
        try:
            envelope = json.loads(text)
        except ValueError:
            envelope = None
        if not isinstance(envelope, dict) or not isinstance(envelope.get('success'), bool):
            raise ConnectionError(
                'The server gave an answer without a result (HTTP %s): %s' % (status, text[:200]),
                code=0)
        if envelope['success']:
            return {'data': envelope.get('data'), 'etag': etag}
        error = envelope.get('error')
        code = error.get('code') if isinstance(error, dict) else None
        if not isinstance(code, int) or isinstance(code, bool):
            raise ConnectionError('The server refused the request without a code (HTTP %s).'
                                  % status, code=0)
        message = error.get('message')
        raise ConnectionError(describe_code(code, message if isinstance(message, str) else None,
                                            reading), code=code)


def certificate_refused(reason):
    return isinstance(reason, ssl.SSLCertVerificationError) or \
        'CERTIFICATE_VERIFY_FAILED' in to_text(reason)


def failure_text(verb, url, reason):
    """Why a request got no answer: a certificate that the control node does
    not trust first, with how to trust it; else the device cannot be
    reached."""
    if certificate_refused(reason):
        return (
            'The device\'s TLS certificate is not trusted by the control node (%s), so %s %s '
            'was not sent. A device whose serve made its own certificate has a self-signed '
            'one: check its SHA-256 fingerprint against the one that serve printed at its '
            'start, then trust it on the control node: copy run/tls/serve.crt of the device '
            'root to /usr/local/share/ca-certificates/ (named *.crt) and run '
            'update-ca-certificates as root, or give serve a certificate of an authority '
            'that the control node trusts (--tls-cert, --tls-key). ansible_httpapi_ca_path, '
            'a CA file for this host alone, needs ansible.netcommon 5.2 or later. '
            'ansible_httpapi_validate_certs: false turns the check off.'
            % (to_text(reason), verb, url))
    return '%s Could not connect to %s: %s' % (UNREACHABLE_TEXT, url, to_text(reason))
