#!/usr/bin/env bash
# Asks the bash completion of qarn-webapi as bash does: the words of the
# command line in COMP_WORDS, the word being completed in COMP_CWORD, the
# answer in COMPREPLY.
#   completion_test.sh COMPLETION_FILE HOST
set -uo pipefail
completion="$1"
host="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export QARN_ROOT="$scratch/device"
mkdir -p files/dir-a files/dir-b
touch files/file-a

# shellcheck source=/dev/null
source "$completion"

failures=0
# expect "ANSWER" WORD...: completing the last WORD (the program's name
# first) gives ANSWER, the words of COMPREPLY in order.
expect() {
  local expected="$1"
  shift
  COMP_WORDS=("$@")
  COMP_WORDS[0]="$host"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qarn_webapi
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: completing \"${*:2}\": got \"$got\", expected \"$expected\""
    failures=$((failures + 1))
  fi
}

apis="QARN.Core.VizoVuvo.FTP QARN.Core.VizoVuvo.FTP.ChrootUser QARN.Core.VizoVuvo.FTP.SFTP QARN.Core.VizoVuvo.FTP.Security"

# Subcommands and their options.
expect "exec" qarn-webapi ex
expect "serve" qarn-webapi se
expect "completion" qarn-webapi comp
expect "--listen --live --linger-timeout" qarn-webapi serve --l
expect "--token-file --tls --tls-cert --tls-key" qarn-webapi serve --live --t
expect "--params --param" qarn-webapi exec --api X --para
expect "--help --module" qarn-webapi list --
# API, version and method from the program's own API table.
expect "$apis" qarn-webapi exec --api ""
expect "QARN.Core.VizoVuvo.FTP.SFTP QARN.Core.VizoVuvo.FTP.Security" qarn-webapi exec --api QARN.Core.VizoVuvo.FTP.S
expect "1 2 3" qarn-webapi exec --api QARN.Core.VizoVuvo.FTP --version ""
expect "get list_ftp_share set" qarn-webapi exec --api QARN.Core.VizoVuvo.FTP.Security --version 1 --method ""
expect "load save" qarn-webapi exec --version 2 --api QARN.Core.VizoVuvo.FTP.ChrootUser --method ""
# "--option=value" reaches the function as three words.
expect "$apis" qarn-webapi exec --api = ""
expect "get set" qarn-webapi exec --api = QARN.Core.VizoVuvo.FTP.SFTP --version = 1 --method = ""
# Values by type: files, folders, @FILE, nothing for free text.
expect "files/dir-a files/dir-b" qarn-webapi serve --web-dir files/d
expect "files/dir-a files/dir-b files/file-a" qarn-webapi serve --token-file files/
expect "@files/file-a" qarn-webapi exec --params @files/f
expect "" qarn-webapi exec --params '{"en'
expect "" qarn-webapi serve --listen 127
expect "" qarn-webapi exec --param en

if [ "$failures" -ne 0 ]; then
  echo "$failures completion cases failed"
  exit 1
fi
echo "every completion case passed"
