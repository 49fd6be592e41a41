#!/usr/bin/python
# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: ftp_chroot
short_description: The FTP chroot rules of a device
description:
  - Reads the FTP chroot rules (C(QARN.Core.VizoVuvo.FTP.ChrootUser)
    version 2, method C(load)), works out the new rule list from C(rules)
    and C(state), and sends C(save) with the whole new list only when it
    differs from the stored one.
  - A rule confines one user or group, named by C(rules[].type) and
    C(rules[].name), to C(rules[].path). The module keeps at most one rule per
    user or group.
  - The write carries the revision of the read (C(If-Match)) when the device
    offers one, so a change made on the device in between fails the task.
  - The device leaves out a rule whose user or group does not exist. The
    module names such rules in C(dropped) and in a warning, and counts the
    task as changed only when the stored list changed, so a rule for an
    unknown account does not report a change on every run. In check mode the
    device is not asked, so such a rule counts as a change.
version_added: 1.0.0
extends_documentation_fragment:
  - qarn.fileservices.device
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  rules:
    description: The rules that C(state) applies.
    type: list
    elements: dict
    default: []
    suboptions:
      type:
        description: Whether C(rules[].name) is a user or a group.
        type: str
        choices: [user, group]
        default: user
      name:
        description: The name of the user or group.
        type: str
        required: true
      path:
        description:
          - Where the account is confined; C(/home) for its home folder, or
            C(/SHARE) or C(/SHARE/FOLDER). At most 2000 characters, no C(..)
            parts and no control characters.
          - Required with C(state=exact) and C(state=present). With
            C(state=absent) a rule is removed only when its path matches, if
            one is given.
        type: str
  state:
    description:
      - C(present) adds each rule, or changes the path of the stored rule of
        the same user or group; the other stored rules stay.
      - C(absent) removes the stored rules of each listed user or group.
      - C(exact) makes the stored rules exactly C(rules). The order is not
        compared; when a save is needed, the rules are stored in the order
        given.
    type: str
    choices: [exact, present, absent]
    default: present
"""

EXAMPLES = r"""
- name: Exactly these rules
  qarn.fileservices.ftp_chroot:
    state: exact
    rules:
      - {type: user, name: alice, path: /home}
      - {type: group, name: users, path: /public}

- name: Add a rule for guest, keep the others
  qarn.fileservices.ftp_chroot:
    rules:
      - {name: guest, path: /public/incoming}

- name: No rule for guest any more
  qarn.fileservices.ftp_chroot:
    state: absent
    rules:
      - {name: guest}
"""

RETURN = r"""
changed:
  description: Whether the stored rules changed (in check mode, whether they would be saved).
  returned: always
  type: bool
rules:
  description:
    - The rules as the device lists them after the task; in check mode the
      rules as they would be saved.
    - C(path_exist) says whether a folder exists at the path; it is missing
      for a rule that check mode would add.
  returned: always
  type: list
  elements: dict
  sample: [{"type": "user", "name": "alice", "path": "/home", "path_exist": true}]
dropped:
  description: Rules of the task that the device left out because their user or group does not exist.
  returned: always
  type: list
  elements: dict
  sample: [{"type": "user", "name": "nosuch", "path": "/home"}]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qarn.fileservices.plugins.module_utils.device import (
    device_arguments,
    CHROOT_API,
    CHROOT_VERSION,
    Device,
)

# The device builds each rule in 2048 bytes; the page allows 2000 for the path.
PATH_MAX = 2000


def has_control(text):
    return any(ord(c) < 32 or ord(c) == 127 for c in text)


def task_rules(module):
    """The task's rules as (type, name, path) with name and path trimmed;
    fails on a rule the device cannot take."""
    state = module.params['state']
    rules = []
    keys = set()
    for number, rule in enumerate(module.params['rules'], start=1):
        name = rule['name'].strip()
        path = rule['path'].strip() if rule['path'] is not None else None
        where = 'rules[%d] (%s %s)' % (number, rule['type'], name)
        if not name or has_control(name):
            module.fail_json(msg='%s: name must be the name of a user or group, without control '
                                 'characters.' % where)
        if path is None and state != 'absent':
            module.fail_json(msg='%s: path is required with state %s.' % (where, state))
        if path is not None:
            if not path.startswith('/'):
                module.fail_json(msg='%s: path must start with / and the share name, such as '
                                     '/public/docs, or be /home.' % where)
            if has_control(path) or '..' in path.split('/'):
                module.fail_json(msg='%s: path must have no ".." parts and no control '
                                     'characters.' % where)
            if len(path) > PATH_MAX:
                module.fail_json(msg='%s: path must be at most %d characters.' % (where, PATH_MAX))
        key = (rule['type'], name)
        if key in keys and state != 'absent':
            module.fail_json(msg='%s: a second rule for the same %s; keep one rule per user or '
                                 'group.' % (where, rule['type']))
        keys.add(key)
        rules.append((rule['type'], name, path))
    return rules


def new_list(state, stored, wanted):
    """The rule list to store: `stored` and `wanted` are lists of
    (type, name, path). Linear in the lengths of both, for large rule sets."""
    if state == 'exact':
        return list(wanted)
    if state == 'absent':
        gone = {}
        for kind, name, path in wanted:
            gone.setdefault((kind, name), set()).add(path)
        return [rule for rule in stored
                if not (rule[:2] in gone and (None in gone[rule[:2]] or rule[2] in gone[rule[:2]]))]
    # present: the account's first stored rule takes the new path in its
    # place, further rules of the same account go, new accounts come last.
    replacing = dict((rule[:2], rule) for rule in wanted)
    result = []
    placed = set()
    for rule in stored:
        key = rule[:2]
        if key not in replacing:
            result.append(rule)
        elif key not in placed:
            result.append(replacing[key])
            placed.add(key)
    result.extend(rule for rule in wanted if rule[:2] not in placed)
    return result


def same_rules(state, stored, proposed):
    if state == 'exact':
        return sorted(stored) == sorted(proposed)
    return stored == proposed


def as_tuple(rule):
    return (rule.get('type'), rule.get('name'), rule.get('path'))


def listed(answer):
    return [as_tuple(rule) for rule in answer['rules']]


def as_dict(rule):
    return dict(type=rule[0], name=rule[1], path=rule[2])


def as_text(rules):
    return ''.join('%s %s %s\n' % rule for rule in rules)


def load(device, doing, changed=False):
    answer, etag = device.read(doing, CHROOT_API, CHROOT_VERSION, 'load', changed=changed)
    if not isinstance(answer.get('rules'), list):
        device.module.fail_json(msg='%s: the device answered without a rule list.' % doing,
                                changed=changed)
    return answer, etag


def main():
    module = AnsibleModule(
        argument_spec=device_arguments(dict(
            rules=dict(type='list', elements='dict', default=[], options=dict(
                type=dict(type='str', choices=['user', 'group'], default='user'),
                name=dict(type='str', required=True),
                path=dict(type='str'))),
            state=dict(type='str', choices=['exact', 'present', 'absent'], default='present'))),
        supports_check_mode=True)
    state = module.params['state']
    wanted = task_rules(module)
    device = Device(module)

    before, etag = load(device, 'Cannot read the FTP chroot rules')
    stored = listed(before)
    proposed = new_list(state, stored, wanted)
    result = dict(changed=False, rules=before['rules'], dropped=[])
    if same_rules(state, stored, proposed):
        module.exit_json(**result)

    if module.check_mode:
        exists = dict((as_tuple(rule), rule.get('path_exist'))
                      for rule in before['rules'])
        result['rules'] = [dict(as_dict(rule), **({'path_exist': exists[rule]}
                                                  if rule in exists else {}))
                           for rule in proposed]
        after = proposed
        result['changed'] = True
    else:
        device.write('Cannot save the FTP chroot rules', CHROOT_API, CHROOT_VERSION, 'save',
                     dict(rules=[as_dict(rule) for rule in proposed]), etag)
        answer, _ = load(device, 'Saved the FTP chroot rules, but cannot read them back',
                         changed=True)
        after = listed(answer)
        result['rules'] = answer['rules']
        result['changed'] = after != stored
        asked = set(wanted)
        if state != 'absent':
            kept = set(after)
            result['dropped'] = [as_dict(rule) for rule in proposed
                                 if rule in asked and rule not in kept]
        if result['dropped']:
            module.warn('The device left out the rules for accounts that it does not know: %s.'
                        % ', '.join('%(type)s %(name)s (%(path)s)' % rule
                                    for rule in result['dropped']))
        missing = [rule for rule in answer['rules'] if rule.get('path_exist') is False
                   and as_tuple(rule) in asked]
        if missing:
            module.warn('No folder exists on the device at the path of: %s.'
                        % ', '.join('%(type)s %(name)s (%(path)s)' % rule for rule in missing))
    if module._diff:
        result['diff'] = dict(before=as_text(stored), after=as_text(after))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
