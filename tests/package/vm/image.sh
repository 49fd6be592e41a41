#!/usr/bin/env bash
# Makes the base image of the package's virtual machine: a small Debian
# system (systemd, a Debian kernel, sshd for the test's command channel, the
# clients the checks use) on an ext4 disk image, with the kernel and initrd
# beside it for a direct boot. The image is cached: it is made only when the
# cache folder for this script and package list does not hold it yet.
#   image.sh CACHE_ROOT PACKAGE...
# Prints the folder that holds root.raw, vmlinuz, initrd.img and known_hosts.
# Packages named as download:NAME are only downloaded into the image's apt
# cache, so that the guest can install them later without a network.
# Needs root (mmdebstrap's root mode, mkfs.ext4 -d) and the machine's apt
# sources, which mmdebstrap copies.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache_root="$1"
shift
packages=()
downloads=()
for name in "$@"; do
  case "$name" in
    download:*) downloads+=("${name#download:}") ;;
    *) packages+=("$name") ;;
  esac
done

# The key names what makes the image: this script, the guest's files and the
# package lists. A change to any of them makes a new image.
key="$( { cat "$0" "$here"/guest/*; printf '%s\n' "$@" | sort; } | sha256sum | cut -c1-16)"
dir="$cache_root/$key"
if [ -f "$dir/done" ]; then
  touch "$dir/done"
  echo "$dir"
  exit 0
fi
mkdir -p "$cache_root"
# One maker at a time; whoever waited finds the image made.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$dir/done" ]; then
  echo "$dir"
  exit 0
fi

work="$(mktemp -d "$cache_root/.make.XXXXXX")"
trap 'rm -rf "$work"' EXIT
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
if [ ${#sources[@]} -eq 0 ]; then
  echo "image.sh: this machine has no apt sources to make the image from" >&2
  exit 1
fi
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
include="$(IFS=,; echo "${packages[*]}")"

# The guest's own files (network, sshd on its own port, the key from the
# kernel command line) go in as they are; apt keeps its lists and the
# downloaded packages.
mmdebstrap --variant=apt --include="$include" \
  --skip=cleanup/apt/lists --skip=cleanup/apt/cache \
  --customize-hook="copy-in $here/guest/qarn-vm.network /etc/systemd/network" \
  --customize-hook="copy-in $here/guest/qarn-vm-sshd.conf /etc/ssh/sshd_config.d" \
  --customize-hook="copy-in $here/guest/qarn-vm-key.service /etc/systemd/system" \
  --customize-hook="copy-in $here/guest/qarn-vm-key /usr/local/sbin" \
  --customize-hook='chroot "$1" sh -c "
      set -e
      echo qarn-vm >/etc/hostname
      echo \"/dev/vda / ext4 rw,errors=remount-ro 0 1\" >/etc/fstab
      chmod 0755 /usr/local/sbin/qarn-vm-key
      systemctl enable systemd-networkd.service qarn-vm-key.service ssh.service
      systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
        fstrim.timer systemd-networkd-wait-online.service
      passwd --lock root"' \
  ${downloads[@]:+--customize-hook="chroot \"\$1\" apt-get install --download-only -y ${downloads[*]}"} \
  "$codename" "$work/root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 || {
  cat "$work/mmdebstrap.log" >&2
  echo "image.sh: mmdebstrap failed" >&2
  exit 1
}

mkdir "$work/image"
cp "$(ls "$work"/root/boot/vmlinuz-* | sort -V | tail -n1)" "$work/image/vmlinuz"
cp "$(ls "$work"/root/boot/initrd.img-* | sort -V | tail -n1)" "$work/image/initrd.img"
# The guest's host key, so that the command channel checks whom it talks to.
printf 'qarn-vm %s\n' "$(cut -d' ' -f1,2 "$work/root/etc/ssh/ssh_host_ed25519_key.pub")" \
  >"$work/image/known_hosts"
truncate -s 3G "$work/image/root.raw"
mkfs.ext4 -q -L root -d "$work/root" "$work/image/root.raw"
touch "$work/image/done"
rm -rf "$dir"
mv "$work/image" "$dir"
# Images that no run has used for a week go.
find "$cache_root" -mindepth 2 -maxdepth 2 -name done -mtime +7 -printf '%h\0' | xargs -0 -r rm -rf
echo "$dir"
