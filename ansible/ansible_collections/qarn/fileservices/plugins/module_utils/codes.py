# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The device's error codes in words, for failure messages.

The words are those that the device's admin page shows for each code
(CODE_TEXT, READ_TEXT and describeError in web/panel.js of qarn-webapi), so
that a failure reads the same in a playbook run as on the page. Keep these
tables in step with that file: they are the only copy in the collection.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# Codes of the settings module (19xx, with HTTP 200) and of the web host
# (4xxx and 5xxx, with an HTTP error status).
CODE_TEXT = {
    1901: 'The device refused a value as invalid.',
    1902: 'The device could not carry out the change.',
    1903: 'The FTP port is already used by another service.',
    1904: 'The passive port range includes a port that another service uses.',
    1905: 'FTP cannot reach this share: the user "ftp" has no access to it.',
    1951: 'The SFTP port is already used by another service.',
    4000: 'The server could not read the request.',
    4001: 'The server expected a set of settings and got something else.',
    4002: 'The request was nested too deeply for the server.',
    4003: 'The server did not accept the version of the request.',
    4004: 'The request did not wholly reach the server. Try again.',
    4005: 'The server could not read the request.',
    4006: 'The server did not understand which version of the settings the change was based on.',
    4010: 'The access token is missing or wrong.',
    4040: 'The server does not offer this setting.',
    4050: 'The server does not take this kind of request here.',
    # The page speaks of "this panel" here; a task is no panel, so these are
    # the same words for a task.
    4120: 'The settings changed on the device since they were read; nothing was written. '
          'Run the task again to apply it to the new settings.',
    4130: 'The request is too large for the server.',
    4310: 'The request is too large for the server.',
    5000: 'The settings module on the server failed. The server log says more.',
    5001: 'The server could not lock the device settings. Try again.',
    5002: 'The server could not read the state of the services.',
    5030: 'The server is busy with too many connections. Try again.',
    4220: 'The server does not take this filter of its logs.',
    4221: 'The server does not take this page of its logs.',
    4222: 'The session id is not one the server lists.',
    4041: 'No open session of the device has this id; it may have ended.',
    5003: 'The settings were changed, but the server could not record the change.',
    5004: 'The server could not read its log.',
    5005: 'The server could not end the session.',
    # The defence routes (the admin page's Defence panel).
    4225: 'The device refused a value of the defence settings.',
    4226: 'That is not an IPv4 or IPv6 address.',
    4045: 'That address is not banned.',
    5006: 'The device could not read or store the defence settings.',
    5007: 'The device could not read or change the list of bans.',
    5008: 'The device could not change its firewall.',
    5009: 'The settings are stored, but a daemon did not start again with them.',
    # The SFTP key login routes.
    4031: 'The anonymous FTP account has no key logins.',
    4046: 'No device account has this login.',
    4047: 'No key of this fingerprint is stored there.',
    4091: 'The account already has 100 keys; remove one first.',
    4223: 'The device refused this key; the message says why.',
    4224: 'This is a private key: paste the public key (the .pub file) instead.',
    4227: 'A value of the request is missing or of the wrong form.',
    5020: 'The device could not read or store its SFTP keys.',
    5021: 'The change is stored, but a daemon could not take it.',
}

# Where a read failed, the device did not carry out a change: it could not
# read the settings.
READ_TEXT = {
    1902: 'The device could not read the settings.',
}

# What the page says for a code it has no words for.
OTHER_CODE_TEXT = 'The server refused the request.'

# What the page says when the server cannot be reached (its code 0).
UNREACHABLE_TEXT = 'The server cannot be reached. Check that qarn-webapi serve is still running.'


# Codes whose words say all there is: the server's message would only repeat
# them (and, for 4120, suggest a write without a revision).
COMPLETE = (4010, 4120)


def describe_code(code, detail=None, reading=False):
    """The words for `code` in the page's form "WORDS (code N)", followed by
    the server's own message where it sent one that says more (such as which
    route it does not know). `reading`: the failed call was a read."""
    words = (reading and READ_TEXT.get(code)) or CODE_TEXT.get(code, OTHER_CODE_TEXT)
    text = '%s (code %d)' % (words, code)
    if detail and code not in COMPLETE:
        text += ': %s' % detail
    return text
