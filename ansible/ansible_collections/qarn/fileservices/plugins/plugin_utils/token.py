# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The device's access token of one inventory host, as its own variables
give it: ansible_httpapi_pass, else the content of the file that
qarn_token_file names on the control node."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re

from ansible.errors import AnsibleConnectionFailure
from ansible.module_utils.common.text.converters import to_text

TOKEN_PATTERN = re.compile(r'^[0-9A-Fa-f]{64}$')
# A token file holds one token and a line end; anything much larger is not one.
TOKEN_FILE_LIMIT = 4096


def find_token(password, token_file):
    """The token in lower case; AnsibleConnectionFailure saying what is
    missing or wrong otherwise."""
    if password is not None and password != '':
        source = 'ansible_httpapi_pass'
        token = to_text(password).strip()
    else:
        if not token_file:
            raise AnsibleConnectionFailure(
                'No access token for the device: set ansible_httpapi_pass to the token, or '
                'qarn_token_file to the file that holds it.')
        source = 'the token file %s' % token_file
        token = read_token_file(token_file)
    if not TOKEN_PATTERN.match(token):
        raise AnsibleConnectionFailure(
            'The access token from %s is not 64 hexadecimal digits.' % source)
    return token.lower()


def read_token_file(path):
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
