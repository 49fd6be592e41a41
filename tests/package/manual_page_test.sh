#!/usr/bin/env bash
# The manual page renders without a warning from man or groff, and names
# every subcommand and every option that the program's own help lists.
#   manual_page_test.sh PAGE HOST
set -euo pipefail
page="$1"
host="$2"
failures=0

warnings="$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)"
if [ -n "$warnings" ]; then
  printf 'man --warnings -l %s:\n%s\n' "$page" "$warnings"
  failures=$((failures + 1))
fi

# The subcommands, from the "Subcommands:" part of the program's help.
mapfile -t commands < <("$host" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')
if [ ${#commands[@]} -eq 0 ]; then
  echo "the program's help lists no subcommand"
  exit 1
fi
for command in "${commands[@]}"; do
  if ! grep -qx "\.B $command" "$page"; then
    echo "the manual page does not describe the subcommand $command (no \".B $command\" line)"
    failures=$((failures + 1))
  fi
  # Long options in the roff source are written \-\-name.
  for option in $("$host" "$command" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+'); do
    if ! grep -qF -- "${option//-/\\-}" "$page"; then
      echo "the manual page does not name $option of $command"
      failures=$((failures + 1))
    fi
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "the manual page renders cleanly and names every command and option"
