# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""What the key modules need to know of an OpenSSH public key line before
they ask the device: its SHA-256 fingerprint, as ssh-keygen -l prints it,
to compare it with the keys that the device lists. Whether a key is taken
is the device's decision alone; a line that cannot be read here is sent
for the device's own words, except in check mode."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import base64
import binascii
import hashlib
import struct


def _first_string(blob):
    if len(blob) < 4:
        return None
    length = struct.unpack('>I', blob[:4])[0]
    if length > len(blob) - 4:
        return None
    return blob[4:4 + length]


def fingerprint(line):
    """'SHA256:...' of a line 'TYPE BASE64 [COMMENT]' whose blob names its
    own TYPE; None when the line is not of that form."""
    if not isinstance(line, str):
        return None
    line = line.strip()
    words = line.split()
    if len(words) < 2 or any(ch in line for ch in '\r\n\0'):
        return None
    try:
        blob = base64.b64decode(words[1].encode('ascii'), validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        return None
    named = _first_string(blob)
    if named is None or named != words[0].encode('ascii', 'replace'):
        return None
    digest = base64.b64encode(hashlib.sha256(blob).digest()).decode('ascii').rstrip('=')
    return 'SHA256:' + digest


def full_fingerprint(text):
    """A fingerprint as the task gives it, with or without 'SHA256:'."""
    return text if text.startswith('SHA256:') else 'SHA256:' + text
