#!/usr/bin/env bash
# Builds the Debian packages and checks them as the archive would: lintian
# with no error and no warning, then both service units through
# `systemd-analyze verify` inside the unpacked package (beside a copy of
# this machine's own units, which they depend on), with no message at all.
#   package_lint_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work"

"$source_dir/scripts/package" "$work/debs"
package="$(ls "$work"/debs/qarn-webapi_*.deb)"

echo "== lintian"
lintian --fail-on error,warning "$work"/debs/*.deb

echo "== the live part's packages"
# The bans of live mode need nftables: the package depends on it, and the
# README's install list for live mode names it with the daemons.
depends="$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g')"
if ! grep -qx nftables <<<"$depends"; then
  echo "the package does not depend on nftables: $(dpkg-deb -f "$package" Depends)" >&2
  exit 1
fi
if ! grep -q '^    sudo apt-get install pure-ftpd .*\bnftables\b' "$source_dir/README.md"; then
  echo "the README's install list for live mode lacks nftables" >&2
  exit 1
fi
echo "nftables is a dependency and on the README's list"

echo "== systemd-analyze verify"
root="$work/root"
mkdir -p "$root/lib/systemd"
cp -a /lib/systemd/system "$root/lib/systemd/"
dpkg-deb -x "$package" "$root"
units=(/lib/systemd/system/qarn-webapi.service /lib/systemd/system/qarn-webapi-live.service)
for unit in "${units[@]}"; do
  if [ ! -f "$root$unit" ]; then
    echo "the package has no $unit" >&2
    exit 1
  fi
done
# The units' Documentation= names the manual page: man must find it there.
status=0
messages="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "${units[@]}" 2>&1)" ||
  status=$?
if [ "$status" -ne 0 ] || [ -n "$messages" ]; then
  printf '%s\n' "$messages" >&2
  echo "systemd-analyze verify: exit $status" >&2
  exit 1
fi
echo "both units verified"
