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

echo "== the Prometheus examples"
# Installed as they are in the sources, and usable where they lie: the
# rules and their unit tests pass there, the configuration finds its rules.
examples="$work/examples"
mkdir -p "$examples"
dpkg-deb -x "$package" "$examples"
shipped="$examples/usr/share/qarn-webapi/prometheus"
for file in prometheus.yml alerts.yml alerts_test.yml dashboard.json; do
  if ! cmp -s "$source_dir/dist/prometheus/$file" "$shipped/$file"; then
    echo "the package's $shipped/$file is missing or differs from dist/prometheus/$file" >&2
    exit 1
  fi
done
(cd "$shipped" && promtool check config --syntax-only prometheus.yml >/dev/null &&
  promtool test rules alerts_test.yml >/dev/null) || {
  echo "the installed Prometheus examples do not check where they lie" >&2
  exit 1
}
python3 "$source_dir/tests/support/check_dashboard.py" "$shipped/dashboard.json" --syntax-only
echo "the Prometheus examples are in /usr/share/qarn-webapi/prometheus and check there"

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
