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
    before anything is read or written, and so does a request made after the
    connection's options were set for another device.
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
import os
import re

from ansible.errors import AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.connection import ConnectionError
from ansible.module_utils.six.moves import http_client
from ansible.module_utils.six.moves.urllib.parse import quote
from ansible_collections.ansible.netcommon.plugins.plugin_utils.httpapi_base import HttpApiBase
from ansible_collections.qarn.fileservices.plugins.module_utils.codes import (
    UNREACHABLE_TEXT,
    describe_code,
)

TOKEN_PATTERN = re.compile(r'^[0-9A-Fa-f]{64}$')
# A token file holds one token and a line end; anything much larger is not one.
TOKEN_FILE_LIMIT = 4096


class HttpApi(HttpApiBase):
    # The address of the device that this connection serves, set by the
    # first claim_connection (the action of every module of the collection).
    _device_url = None
    _device_host = None

    def claim_connection(self, host, url):
        """Claims the connection for inventory host `host`, whose device is
        at `url`. Granted when the connection's options name that address and
        no other device's address claimed it before; else the answer names
        the address it serves (and the host that claimed it)."""
        current = self.connection._url
        if self._device_url is None and current == url:
            self._device_url = url
            self._device_host = host
        if self._device_url == url and current == url:
            return {'granted': True}
        return {'granted': False, 'owner': self._device_host,
                'url': self._device_url or current}

    def login(self, username, password):
        # The token is fixed per device; nothing to exchange. It is looked up
        # here so that a missing one fails the first request clearly.
        self._bearer()

    def update_auth(self, response, response_text):
        # The server sets no cookies; the bearer token stays as it is.
        return None

    def handle_httperror(self, exc):
        # Every error answer carries the host's envelope: hand it back as the
        # answer so that its code is reported, and never retry (a wrong token
        # stays wrong).
        return exc

    def _bearer(self):
        # Looked up for every request, never kept: inventory entries that name
        # the same address, port and user share one persistent connection, and
        # each request must carry the token of the host it is made for.
        return {'Authorization': 'Bearer %s' % self._find_token()}

    def _find_token(self):
        password = self.connection.get_option('password')
        if password is not None and password != '':
            source = 'ansible_httpapi_pass'
            token = to_text(password).strip()
        else:
            path = self.get_option('token_file')
            if not path:
                raise AnsibleConnectionFailure(
                    'No access token for the device: set ansible_httpapi_pass to the token, or '
                    'qarn_token_file to the file that holds it.')
            source = 'the token file %s' % path
            token = self._read_token_file(path)
        if not TOKEN_PATTERN.match(token):
            raise AnsibleConnectionFailure(
                'The access token from %s is not 64 hexadecimal digits.' % source)
        return token.lower()

    @staticmethod
    def _read_token_file(path):
        try:
            if not os.path.isfile(path):
                raise AnsibleConnectionFailure(
                    'The token file %s does not exist or is not a regular file.' % path)
            with open(path, 'rb') as handle:
                content = handle.read(TOKEN_FILE_LIMIT + 1)
        except (IOError, OSError) as exc:
            raise AnsibleConnectionFailure('Cannot read the token file %s: %s' % (path, exc))
        if len(content) > TOKEN_FILE_LIMIT:
            raise AnsibleConnectionFailure('The token file %s holds no token.' % path)
        return to_text(content, errors='replace').strip()

    def send_request(self, data, **message_kwargs):
        """One call of the device's API: message_kwargs api, version, method
        and if_match; data is the parameter object (None for none)."""
        return self.webapi_call(message_kwargs['api'], message_kwargs['version'],
                                message_kwargs['method'], data, message_kwargs.get('if_match'))

    def webapi_call(self, api, version, method, params=None, if_match=None):
        """Calls METHOD of API VERSION. Reads (params None) go as GET, writes
        as POST with the JSON body. Returns {'data': ..., 'etag': ... or None};
        raises ConnectionError with the code and its words on an error
        answer."""
        path = '/api/%s/%d/%s' % (quote(api, safe='.'), int(version), quote(method, safe='_'))
        self._check_device()
        headers = {'Accept': 'application/json'}
        # connection.send adds these to every request; set before each one so
        # that it never falls back to basic authentication.
        self.connection._auth = self._bearer()
        if params is None:
            body = None
            verb = 'GET'
        else:
            body = json.dumps(params)
            verb = 'POST'
            headers['Content-Type'] = 'application/json'
        if if_match:
            headers['If-Match'] = if_match
        try:
            response, buffer = self.connection.send(path, body, method=verb, headers=headers)
        except AnsibleConnectionFailure as exc:
            raise ConnectionError('%s %s' % (UNREACHABLE_TEXT, to_text(exc)), code=0)
        except (OSError, http_client.HTTPException) as exc:
            raise ConnectionError('%s %s %s: %s' % (UNREACHABLE_TEXT, verb, path, to_text(exc)),
                                  code=0)
        status = getattr(response, 'status', None) or getattr(response, 'code', 0)
        text = to_text(buffer.read(), errors='replace')
        return self._decode(status, response.headers.get('ETag'), text, reading=params is None)

    def _check_device(self):
        # Another host's task that shares this connection sets its options to
        # that host's device when it starts; no request may then go out.
        current = self.connection._url
        if self._device_url is not None and current != self._device_url:
            raise ConnectionError(
                'The persistent connection of %s (%s) was set for another device, %s, by '
                'another host\'s task: hosts that share an address need ansible_port set to '
                'their ansible_httpapi_port, so that each gets a connection of its own. '
                'This request was not sent.' % (self._device_host, self._device_url, current),
                code=0)

    def webapi_route(self, verb, path):
        """A route of the host beside the API table (/api/sessions, ...),
        without a body. Returns {'data': ..., 'etag': None}; raises
        ConnectionError as webapi_call does."""
        self._check_device()
        headers = {'Accept': 'application/json'}
        self.connection._auth = self._bearer()
        try:
            response, buffer = self.connection.send(path, None, method=verb, headers=headers)
        except AnsibleConnectionFailure as exc:
            raise ConnectionError('%s %s' % (UNREACHABLE_TEXT, to_text(exc)), code=0)
        except (OSError, http_client.HTTPException) as exc:
            raise ConnectionError('%s %s %s: %s' % (UNREACHABLE_TEXT, verb, path, to_text(exc)),
                                  code=0)
        status = getattr(response, 'status', None) or getattr(response, 'code', 0)
        text = to_text(buffer.read(), errors='replace')
        return self._decode(status, None, text, reading=verb == 'GET')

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
