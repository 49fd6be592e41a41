#!/usr/bin/env bash
# Runs the command line of qarn-webapi.service against the host that was
# built, with the settings of /etc/default/qarn-webapi as systemd hands them
# over ("${VAR}" one word, $VAR split at blanks, as in bash): it serves with
# the settings empty (the device's http port) and with both set, answers
# an API call with the token, and exits 0 on SIGTERM.
#   service_command_test.sh UNIT HOST
set -euo pipefail
# The device's own http port is used as it is: in a network namespace of the
# test's own nothing else can hold it.
if [ "${QARN_TEST_NETNS:-}" != 1 ]; then
  exec "$(dirname "$0")/../support/netns-run" -- bash "$0" "$@"
fi
unit="$1"
host="$2"
scratch="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill -KILL "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

command_line="$(sed -n 's/^ExecStart=//p' "$unit")"
[ -n "$command_line" ] || { echo "no ExecStart= in $unit"; exit 1; }

# serve_case NAME LISTEN OPTIONS EXPECTED_ADDRESS
serve_case() {
  local name="$1" listen="$2" options="$3" expected="$4"
  echo "== $name"
  export QARN_WEBAPI_LISTEN="$listen" QARN_WEBAPI_OPTIONS="$options"
  local words
  eval "words=($command_line)"
  # Emptied here, not only by the server's redirection: the wait below must
  # never read the start line of the case before.
  : >"$scratch/out"
  : >"$scratch/err"
  "$host" "${words[@]:1}" >"$scratch/out" 2>"$scratch/err" &
  server=$!
  local tries=0
  # The whole start line, token included: it may be read while half written.
  until grep -Eq '^qarn-webapi: serving [^#]*#token=[0-9a-f]{64}' "$scratch/out"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
      cat "$scratch/out" "$scratch/err"
      echo "FAIL: $name: serve did not start"
      exit 1
    fi
    sleep 0.1
  done
  local url token
  url="$(sed -n 's/^qarn-webapi: serving \([^#]*\)#token=\(.*\)$/\1/p' "$scratch/out")"
  token="$(sed -n 's/^qarn-webapi: serving [^#]*#token=\([0-9a-f]*\).*$/\1/p' "$scratch/out")"
  if [[ $url != $expected ]]; then
    echo "FAIL: $name: serving $url, expected $expected"
    exit 1
  fi
  curl -fsS -H "Authorization: Bearer $token" "${url}api/QARN.Core.VizoVuvo.FTP.SFTP/1/get" |
    grep -q '"success":true' || { echo "FAIL: $name: the API call failed"; exit 1; }
  kill -TERM "$server"
  local status=0
  wait "$server" || status=$?
  server=""
  if [ "$status" -ne 0 ]; then
    cat "$scratch/err"
    echo "FAIL: $name: serve exited $status on SIGTERM"
    exit 1
  fi
  echo "served $url and stopped"
}

export QARN_ROOT="$scratch/device"
"$host" exec --api QARN.Core.VizoVuvo.FTP.SFTP --version 1 --method get >/dev/null
port="$(sed -n 's/^http="\([0-9]*\)"$/\1/p' "$QARN_ROOT/etc/ports.conf")"
[ -n "$port" ] || { echo "FAIL: no http port in the device's port registry"; exit 1; }
serve_case "settings empty" "" "" "http://127.0.0.1:$port/"

mkdir "$scratch/web"
echo "<title>other page</title>" >"$scratch/web/index.html"
serve_case "settings set" "127.0.0.1:0" "--web-dir $scratch/web --token-file $scratch/token" \
  "http://127.0.0.1:*/"
[ -s "$scratch/token" ] || { echo "FAIL: the --token-file of the options was not used"; exit 1; }
echo "the service's command line works with the settings file"
