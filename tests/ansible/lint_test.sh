#!/usr/bin/env bash
# ansible-lint on the collection's examples (ansible/examples), with the
# collection's own modules loaded for the options check (rule args), in a
# temporary HOME that reads no configuration of the machine or the user.
#   lint_test.sh SOURCE_DIR WORK_DIR
# Debian's ansible-lint (ansible-compat for ansible-core 2.14) installs its
# in-process collection finder on the parent of ANSIBLE_COLLECTIONS_PATH, so
# the path names the ansible_collections folder itself, which ansible takes
# as well.
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/home"
export HOME="$work/home"
export ANSIBLE_COLLECTIONS_PATH="$source_dir/ansible/ansible_collections"
export ANSIBLE_CONFIG="$work/none.cfg" ANSIBLE_LOCAL_TEMP="$work/tmp" NO_COLOR=1

cp "$source_dir"/ansible/examples/*.yml "$work/"
# A task with an option that no module of the collection has.
sed 's/^\(        \)portnum: 2222$/\1port_number: 2222/' "$work/file-services.yml" >"$work/misspelled.yml"
grep -q port_number "$work/misspelled.yml"
# module_defaults for the collection's group, with an option of its modules.
cat >"$work/group-defaults.yml" <<'PLAY'
---
- name: One SFTP port for every device
  hosts: all
  gather_facts: false
  module_defaults:
    group/qarn.fileservices.all:
      portnum: 2222
  tasks:
    - name: SFTP on the group's port
      qarn.fileservices.sftp:
        enable: true
PLAY

failures=0
# file | expected exit (0 passes) | text the output must hold | text it must not hold
cases=(
  "file-services.yml devices.yml|0|Passed|Unable to load module"
  "group-defaults.yml|0|Passed|Unable to"
  "misspelled.yml|2|args[module]|Unable to load module"
)
for case in "${cases[@]}"; do
  IFS='|' read -r files expected holds lacks <<<"$case"
  status=0
  # shellcheck disable=SC2086
  output="$(cd "$work" && ansible-lint --offline --strict --nocolor -p $files 2>&1)" || status=$?
  problem=""
  if [ "$status" -ne "$expected" ]; then
    problem="exit $status, expected $expected"
  elif ! grep -qF -- "$holds" <<<"$output"; then
    problem="the output lacks \"$holds\""
  elif grep -qF -- "$lacks" <<<"$output"; then
    problem="the output holds \"$lacks\""
  fi
  if [ -n "$problem" ]; then
    echo "FAIL - $files: $problem"
    printf '%s\n' "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok - $files"
  fi
done
# The collection built and installed by the README's commands (under
# "Install", "or as a built collection"), run in the work folder (where
# ansible/ is the source folder's) with ~ as this test's HOME; then the
# misspelled task linted from a folder of its own against the installed
# copy alone.
install_commands="$(sed -n '/^or as a built collection:$/,/^(/p' "$source_dir/README.md" |
  sed -n 's/^    \(ansible-galaxy collection .*\|export ANSIBLE_COLLECTIONS_PATH=.*\)$/\1/p')"
if [ "$(grep -c . <<<"$install_commands")" -ne 3 ]; then
  echo "FAIL - the README's install commands not found:"
  printf '%s\n' "$install_commands" | sed 's/^/    /'
  failures=$((failures + 1))
else
  mkdir -p "$work/play"
  cp "$work/misspelled.yml" "$work/devices.yml" "$work/play/"
  ln -s "$source_dir/ansible" "$work/ansible"
  status=0
  output="$(cd "$work" && eval "${install_commands//\~/\"\$HOME\"}" >/dev/null &&
    ansible-doc -t module qarn.fileservices.sftp >/dev/null &&
    cd "$work/play" && ansible-lint --offline --strict --nocolor -p misspelled.yml 2>&1)" ||
    status=$?
  if [ "$status" -ne 2 ] || ! grep -qF 'args[module]' <<<"$output" ||
     grep -qF 'Unable to load module' <<<"$output"; then
    echo "FAIL - installed collection: exit $status, expected 2 with args[module]"
    printf '%s\n' "$output" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok - misspelled.yml against the installed collection"
  fi
fi
[ "$failures" -eq 0 ]
