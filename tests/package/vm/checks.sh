# Helpers of the guest's check scripts (vm_test.sh sends this first).
# Each check prints "ok - NAME" or "FAIL - NAME"; the script's exit status
# counts the failures.
set -u
fails=0
trap 'exit $fails' EXIT
check() {
  local name="$1"
  shift
  if "$@" >/tmp/check.out 2>&1; then
    echo "ok - $name"
  else
    echo "FAIL - $name"
    sed 's/^/    /' /tmp/check.out | tail -n 20
    fails=$((fails + 1))
  fi
}
# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds, at most
# SECONDS long.
wait_for() {
  local rounds=$(( $1 * 10 ))
  shift
  while ! "$@" >/dev/null 2>&1; do
    rounds=$((rounds - 1))
    [ "$rounds" -gt 0 ] || { "$@"; return 1; }
    sleep 0.1
  done
}
# not_active UNIT...: none of the units runs.
not_active() {
  local unit
  for unit; do
    if systemctl -q is-active "$unit"; then
      echo "$unit is active"
      return 1
    fi
  done
}
# api GET|POST PATH [JSON]: one API call with $token; true on success.
api() {
  local answer
  if [ "$1" = POST ]; then
    answer="$(curl -sS -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
      --data "$3" "http://127.0.0.1:5000/api/$2")"
  else
    answer="$(curl -sS -H "Authorization: Bearer $token" "http://127.0.0.1:5000/api/$2")"
  fi
  echo "$answer"
  case "$answer" in
    *'"success":true'*) return 0 ;;
    *) return 1 ;;
  esac
}
# not_in_journal TEXT: no journal line holds TEXT.
not_in_journal() {
  [ -n "$1" ] && ! journalctl -o cat | grep -qF "$1"
}
# sftp_key: curl's option that pins the live SFTP daemon's host key.
sftp_key() {
  local key
  key="$(ls /var/lib/qarn-webapi/device/live/sftp/*.pub 2>/dev/null | head -n1)"
  echo "--hostpubsha256 $(ssh-keygen -lf "$key" | awk '{print $2}' | sed 's/^SHA256://')"
}
# no_package_process: no process runs a program of the package (a removed
# one included: its link reads "... (deleted)").
no_package_process() {
  local pid exe found=0
  for pid in /proc/[0-9]*; do
    exe="$(readlink "$pid/exe" 2>/dev/null)" || continue
    case "$exe" in
      /usr/bin/qarn-webapi* | /usr/lib/*/qarn-webapi/*) echo "${pid#/proc/} $exe"; found=1 ;;
    esac
  done
  [ "$found" -eq 0 ]
}
# not_listening PORT...: nothing listens on any of the TCP ports.
not_listening() {
  local port
  for port; do
    if ss -Htln "sport = :$port" | grep -q .; then
      ss -Htlnp "sport = :$port"
      return 1
    fi
  done
}
