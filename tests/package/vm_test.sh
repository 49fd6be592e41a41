#!/usr/bin/env bash
# Boots the package in a virtual machine, as an operator meets it: a small
# Debian system (tests/package/vm/image.sh, cached between runs) under qemu,
# the built .deb installed with apt, then the services driven with
# systemctl, curl and the journal. The guest is reached over ssh on a
# loopback port that qemu forwards, as root with a key made for this run;
# its host key is the cached image's.
#   vm_test.sh SOURCE_DIR PACKAGE_DIR WORK_DIR
# PACKAGE_DIR holds qarn-webapi_*.deb (package_lint's output); it is built
# there when it has none. QARN_VM_CACHE names the image cache (default
# ~/.cache/qarn-webapi/vm); QARN_VM_ACCEL=kvm|tcg skips the KVM probe.
# Needs root (mmdebstrap, mkfs.ext4 -d), qemu-system-x86 and the machine's
# apt sources the first time. Every check prints "ok - ..." or "FAIL - ...".
set -euo pipefail
source_dir="$1"
package_dir="$2"
work="$3"
started="$(date +%s)"

if [ "$(id -u)" -ne 0 ]; then
  echo "vm_test.sh: the image is made as root (mmdebstrap, mkfs.ext4 -d)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
qemu_pid=""
stop_vm() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -TERM "$qemu_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$qemu_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=""
}
trap 'stop_vm; rm -f "$work/disk.qcow2"' EXIT

if ! ls "$package_dir"/qarn-webapi_*.deb >/dev/null 2>&1; then
  "$source_dir/scripts/package" "$package_dir" >/dev/null
fi
package="$(ls "$package_dir"/qarn-webapi_*.deb | head -n1)"

# The image: the guest's system, the package's own dependencies (so that
# apt installs the .deb without a network) and pure-ftpd only downloaded,
# for the operator's install step.
depends="$(dpkg-deb -f "$package" Depends | tr ',' '\n' | sed 's/[(|].*//; s/ //g' | grep -v '^$')"
image="$(bash "$source_dir/tests/package/vm/image.sh" "${QARN_VM_CACHE:-$HOME/.cache/qarn-webapi/vm}" \
  systemd systemd-sysv udev dbus linux-image-amd64 kmod procps iproute2 \
  openssh-server libnss-extrausers openssh-client openssl curl ca-certificates $depends \
  download:pure-ftpd)"
echo "image: $image (ready after $(( $(date +%s) - started )) s)"

ssh-keygen -q -t ed25519 -N '' -C qarn-vm-test -f "$work/key"
qemu-img create -q -f qcow2 -F raw -b "$image/root.raw" "$work/disk.qcow2"
ssh_options=(-i "$work/key" -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=5
  -o HostKeyAlias=qarn-vm -o UserKnownHostsFile="$image/known_hosts" -o StrictHostKeyChecking=yes
  -o LogLevel=ERROR)
port=""

# Boots the guest with ACCEL; true once its sshd answers, false when qemu
# ends or gives no sign of life (a KVM that does not run guests prints
# nothing at all) or the boot takes too long.
boot() {
  local accel="$1" cpu=max
  [ "$accel" = kvm ] && cpu=host
  # A port the kernel chose, free a moment ago; qemu fails when it was taken
  # since, and the caller tries again.
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  : >"$work/console.log"
  qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 1024 -smp 2 -nodefaults -no-user-config \
    -display none -serial "file:$work/console.log" -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 qarn.sshkey=$(cut -d' ' -f2 "$work/key.pub")" \
    -drive "file=$work/disk.qcow2,if=virtio,format=qcow2" \
    -netdev "user,id=net0,hostfwd=tcp:127.0.0.1:$port-:2200" -device virtio-net-pci,netdev=net0 \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  local since=$SECONDS
  while [ $((SECONDS - since)) -lt 180 ]; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      qemu_pid=""
      return 1
    fi
    if [ ! -s "$work/console.log" ]; then
      # Under KVM the kernel writes to the console within a second or two,
      # and a KVM that does not run guests prints nothing at all: after 6 s
      # of silence software emulation takes over. Emulation itself may be
      # slow to its first line on a loaded machine; only the bound of the
      # whole boot applies to it.
      if [ "$accel" = kvm ] && [ $((SECONDS - since)) -ge 6 ]; then
        echo "qemu with $accel: no console output after 6 s"
        stop_vm
        return 1
      fi
    elif grep -q "login:" "$work/console.log" &&
      ssh "${ssh_options[@]}" -p "$port" root@127.0.0.1 true 2>/dev/null; then
      return 0
    fi
    sleep 1
  done
  stop_vm
  return 1
}

booted=""
accels=(kvm tcg)
[ -w /dev/kvm ] || accels=(tcg)
[ -n "${QARN_VM_ACCEL:-}" ] && accels=("$QARN_VM_ACCEL")
for accel in "${accels[@]}"; do
  for _ in 1 2; do
    if boot "$accel"; then
      booted="$accel"
      break 2
    fi
    # A new disk for the next try: the failed boot may have written to it.
    rm -f "$work/disk.qcow2"
    qemu-img create -q -f qcow2 -F raw -b "$image/root.raw" "$work/disk.qcow2"
    [ "$accel" = kvm ] && break
  done
done
if [ -z "$booted" ]; then
  tail -n 30 "$work/console.log" "$work/qemu.log" >&2 || true
  echo "vm_test.sh: the guest did not boot" >&2
  exit 1
fi
echo "guest up with $booted after $(( $(date +%s) - started )) s"

scp -q -P "$port" "${ssh_options[@]}" "$package" root@127.0.0.1:/root/
# Runs a guest script as root; its checks print ok/FAIL lines.
failures=0
guest() {
  local status=0
  echo "  ($(( $(date +%s) - started )) s)"
  { cat "$source_dir/tests/package/vm/checks.sh"; cat; } |
    ssh "${ssh_options[@]}" -p "$port" root@127.0.0.1 "bash -s" || status=$?
  if [ "$status" -ne 0 ]; then
    failures=$((failures + status))
  fi
}

echo "== install: nothing starts; an existing empty device root is seeded"
guest <<'STEP'
apt-get install -y -q /root/qarn-webapi_*.deb >/tmp/install.log 2>&1 || cat /tmp/install.log
check "the package installs" dpkg -s qarn-webapi
check "install starts no service" not_active qarn-webapi qarn-webapi-live
check "the state folder is the service account's, 0750" \
  test "$(stat -c '%U:%G %a' /var/lib/qarn-webapi)" = "qarn-webapi:qarn-webapi 750"
check "install made the device root, as the service account" \
  test "$(stat -c %U /var/lib/qarn-webapi/device/etc/ftp.conf)" = qarn-webapi
# An empty device root, made ready by hand.
rm -rf /var/lib/qarn-webapi/device
install -d -o qarn-webapi -g qarn-webapi /var/lib/qarn-webapi/device
systemctl enable -q --now qarn-webapi
check "the service serves" wait_for 30 curl -so /dev/null http://127.0.0.1:5000/
token="$(cat /var/lib/qarn-webapi/device/run/webapi.token)"
check "the empty device root was seeded (FTP get succeeds)" \
  api GET QARN.Core.VizoVuvo.FTP/3/get
STEP

echo "== the journal has the access lines and errors, not the token"
guest <<'STEP'
token="$(cat /var/lib/qarn-webapi/device/run/webapi.token)"
for _ in 1 2 3 4 5 6 7 8 9 10 11 12; do
  api GET QARN.Core.VizoVuvo.FTP.SFTP/1/get >/dev/null || true
done
curl -s -o /dev/null -H "Authorization: Bearer wrong" \
  http://127.0.0.1:5000/api/QARN.Core.VizoVuvo.FTP/3/get || true
check "a dozen access lines" wait_for 10 sh -c \
  '[ "$(journalctl -u qarn-webapi -o cat | grep -c "access GET QARN.Core.VizoVuvo.FTP.SFTP 1 get 200")" -ge 12 ]'
check "the refused request is in the journal" sh -c \
  'journalctl -u qarn-webapi -o cat | grep -q "access GET QARN.Core.VizoVuvo.FTP 3 get 401"'
check "the token is not in the journal" not_in_journal "$token"
STEP

echo "== live mode: Debian's pure-ftpd installed without starting; FTP and SFTP list and upload"
guest <<'STEP'
# The install step that the README gives for the live daemons.
systemctl mask -q pure-ftpd.service
apt-get install -y -q pure-ftpd >/tmp/pure-ftpd.log 2>&1 || cat /tmp/pure-ftpd.log
check "pure-ftpd is installed" dpkg -s pure-ftpd
check "Debian's pure-ftpd does not run" not_active pure-ftpd
check "nothing holds port 21" sh -c '! ss -Htln "sport = :21" | grep -q .'
systemctl disable -q --now qarn-webapi
systemctl enable -q --now qarn-webapi-live
check "the live service serves" wait_for 30 curl -so /dev/null http://127.0.0.1:5000/
check "live FTP listens" wait_for 15 sh -c 'ss -Htln "sport = :21" | grep -q .'
token="$(cat /var/lib/qarn-webapi/device/run/webapi.token)"
check "SFTP is enabled on port 2222" \
  api POST QARN.Core.VizoVuvo.FTP.SFTP/1/set '{"enable":true,"portnum":2222}'
check "live SFTP listens" wait_for 15 sh -c 'ss -Htln "sport = :2222" | grep -q .'
# alice logs in to her home inside the volume; //PATH is a path from the volume.
check "FTP lists alice's home" sh -c 'curl -fsS ftp://alice:alice-live@127.0.0.1/ | grep -q welcome.txt'
check "FTP lists the volume" sh -c 'curl -fsS ftp://alice:alice-live@127.0.0.1// | grep -q public'
check "FTP lists a share" curl -fsS -o /dev/null ftp://alice:alice-live@127.0.0.1//public/
echo "uploaded over FTP" >/tmp/upload.txt
check "FTP uploads into a share" curl -fsS -T /tmp/upload.txt ftp://alice:alice-live@127.0.0.1//public/
check "the upload carries alice's session id" \
  test "$(stat -c %u /var/lib/qarn-webapi/device/volume1/public/upload.txt)" = 2000001025
check "SFTP lists alice's home" sh -c "curl -fsS $(sftp_key) sftp://alice:alice-live@127.0.0.1:2222/~/ | grep -q welcome.txt"
check "SFTP uploads" curl -fsS $(sftp_key) -T /tmp/upload.txt sftp://alice:alice-live@127.0.0.1:2222/~/sftp.txt
check "the SFTP upload carries alice's session id" \
  test "$(stat -c %u /var/lib/qarn-webapi/device/volume1/homes/alice/sftp.txt)" = 2000001025
STEP

echo "== switching back and forth keeps every owner"
guest <<'STEP'
tree=/var/lib/qarn-webapi/device
systemctl disable -q --now qarn-webapi-live
systemctl enable -q --now qarn-webapi
check "the plain service serves again" wait_for 30 curl -so /dev/null http://127.0.0.1:5000/
token="$(cat $tree/run/webapi.token)"
check "the plain service answers with the same token" api GET QARN.Core.VizoVuvo.FTP/3/get
check "the state folder stays the service account's" test "$(stat -c %U /var/lib/qarn-webapi)" = qarn-webapi
check "the stores stay the service account's" test "$(stat -c %U $tree/etc)" = qarn-webapi
check "the FTP upload keeps its session id" test "$(stat -c %u $tree/volume1/public/upload.txt)" = 2000001025
check "the SFTP upload keeps its session id" test "$(stat -c %u $tree/volume1/homes/alice/sftp.txt)" = 2000001025
systemctl disable -q --now qarn-webapi
systemctl enable -q --now qarn-webapi-live
check "the live service serves again" wait_for 30 curl -so /dev/null http://127.0.0.1:5000/
check "live FTP listens again" wait_for 15 sh -c 'ss -Htln "sport = :21" | grep -q .'
check "the uploads keep their session ids" \
  test "$(stat -c %u $tree/volume1/public/upload.txt):$(stat -c %u $tree/volume1/homes/alice/sftp.txt)" = 2000001025:2000001025
check "FTP still lists the share" sh -c 'curl -fsS ftp://alice:alice-live@127.0.0.1//public/ | grep -q upload.txt'
check "the token is not in the live service's journal" not_in_journal "$(cat $tree/run/webapi.token)"
STEP

echo "== a port taken by Debian's pure-ftpd fails the live service, with the reason"
guest <<'STEP'
systemctl stop qarn-webapi-live
systemctl unmask -q pure-ftpd.service
systemctl restart pure-ftpd
check "Debian's pure-ftpd holds port 21 of every address" \
  wait_for 15 sh -c 'ss -Htln "sport = :21" | grep -q "0.0.0.0:21"'
systemctl start qarn-webapi-live || true
check "the live service fails" wait_for 30 sh -c '[ "$(systemctl is-active qarn-webapi-live)" = failed ]'
check "systemctl status says a daemon did not start" sh -c \
  'systemctl status --no-pager -n 20 qarn-webapi-live | grep -q "live daemon did not start"'
check "the journal says why" sh -c \
  'journalctl -u qarn-webapi-live -o cat | grep -q "ftpd daemon did not start"'
check "no live daemon or server is left" eval 'no_package_process && not_listening 2222 5000'
systemctl stop pure-ftpd
systemctl mask -q pure-ftpd.service
check "Debian's pure-ftpd let the port go" wait_for 15 sh -c '! ss -Htln "sport = :21" | grep -q .'
systemctl reset-failed qarn-webapi-live
systemctl start qarn-webapi-live
check "with the port free the live service starts again" \
  wait_for 30 sh -c 'ss -Htln "sport = :21" | grep -q .'
STEP

echo "== hardening"
guest <<'STEP'
for unit in qarn-webapi qarn-webapi-live; do
  score="$(systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "systemd-analyze security $unit: $score"
  limit=4.0
  [ "$unit" = qarn-webapi ] && limit=2.0
  check "$unit exposure $score is at most $limit" awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s != "" && s <= l) }'
done
STEP

echo "== remove stops the running service; purge stops it and removes the device"
guest <<'STEP'
apt-get remove -y -q qarn-webapi >/tmp/remove.log 2>&1 || cat /tmp/remove.log
check "remove stopped the live service" not_active qarn-webapi-live
check "no server or daemon of the package runs" eval 'no_package_process && not_listening 5000 21 2222'
check "remove kept the device" test -f /var/lib/qarn-webapi/device/volume1/homes/alice/sftp.txt
apt-get install -y -q /root/qarn-webapi_*.deb >/tmp/install.log 2>&1 || cat /tmp/install.log
systemctl start qarn-webapi
check "the reinstalled service serves the kept device" wait_for 30 curl -so /dev/null http://127.0.0.1:5000/
apt-get purge -y -q qarn-webapi >/tmp/purge.log 2>&1 || cat /tmp/purge.log
check "purge stopped the service" not_active qarn-webapi
check "no server of the package runs" eval 'no_package_process && not_listening 5000'
check "purge removed the device" test ! -e /var/lib/qarn-webapi
STEP

stop_vm
echo "vm test: $failures failed checks, $(( $(date +%s) - started )) s in all ($booted)"
[ "$failures" -eq 0 ]
