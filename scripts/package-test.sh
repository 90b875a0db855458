#!/usr/bin/env bash
# Installs the Debian packages of build/package (scripts/package.sh makes them)
# in a minimal Debian 12 (debootstrap minbase, chroot) with apt, as an
# administrator would, and tries them: qba --version, qbrepo set and list, Setup
# /CONTINUE offscreen on a small medium, and examples/hello built with
# find_package(Quorb). Then it purges the packages and fails if any file they
# brought is left outside /var/lib/quorb and the user's own folders.
# Needs root (chroot, mounts) and the Debian mirror of this machine's apt sources.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: needs root (chroot)" >&2; exit 1; }
debs=(build/package/quorb_*.deb build/package/quorb-dev_*.deb)
for f in "${debs[@]}"; do
  [ -f "$f" ] || { echo "package-test.sh: no $f; run scripts/package.sh first" >&2; exit 1; }
done
command -v debootstrap >/dev/null || apt-get install -y -q debootstrap >/dev/null

base=$src/build/package-test/bookworm-minbase.tar
if [ ! -f "$base" ]; then
  mkdir -p "$(dirname "$base")"
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list)
  r=$(mktemp -d)
  debootstrap --variant=minbase bookworm "$r" "$mirror" >/dev/null
  rm -f "$r/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/debian.sources "$r/etc/apt/sources.list.d/" 2>/dev/null || cp /etc/apt/sources.list "$r/etc/apt/"
  tar -C "$r" -cf "$base" . && rm -rf "$r"
fi

root=$(mktemp -d /tmp/quorb-package-test.XXXXXX)
cleanup() {
  umount -R "$root/dev" 2>/dev/null || true
  umount "$root/proc" "$root/sys" 2>/dev/null || true
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/pkgs" "$root/example"
cp "${debs[@]}" "$root/pkgs/"
cp -r examples/hello/. "$root/example/"
cp scripts/demo/hhupd.exe scripts/demo/IBSetup.exe scripts/demo/K7Setup.exe "$root/example/"
mount -t proc proc "$root/proc"; mount --rbind /dev "$root/dev"; mount --make-rslave "$root/dev"
mount -t sysfs sys "$root/sys"

inside() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c "$1"
}

step() { printf '\n== %s\n' "$*"; }

step "The bare system with a compiler for the example"
inside 'apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends cmake ninja-build g++ zlib1g-dev >/dev/null'
inside 'find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /pkgs -o -path /example -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /tmp -o -path /root \) -prune -o -print | sort' > "$root/../before.$$"

step "apt install ./quorb*.deb"
inside 'apt-get install -y -q --no-install-recommends ./pkgs/quorb_*.deb ./pkgs/quorb-dev_*.deb >/dev/null && dpkg -l quorb quorb-dev | tail -n 2'

step "The programs"
inside 'qba --version && export QUORB_REGISTRY_DIR=/root/registry QUORB_STORAGE=/root/storage.db && qbrepo set 0 "\\Package" Test installed && qbrepo list 0 "\\Package"'
inside 'man -w qba >/dev/null 2>&1 || test -f /usr/share/man/man1/qba.1.gz'

step "Setup /CONTINUE offscreen on a small medium"
inside 'mkdir -p /root/medium /root/tmp /root/registry /root/installed /root/runtime && chmod 700 /root/runtime
  cd /root/medium && qba create SETUP.QBA /example --mask "*.exe" >/dev/null && cp /usr/bin/Setup .
  export QT_QPA_PLATFORM=offscreen TMPDIR=/root/tmp QUORB_REGISTRY_DIR=/root/registry XDG_RUNTIME_DIR=/root/runtime \
         QUORB_REBOOT_COMMAND=true QUORB_DEMO_TARGET=/root/installed
  timeout 120 ./Setup /CONTINUE
  ls /root/installed'

step "examples/hello with find_package(Quorb)"
inside 'cmake -S /example -B /root/hello -G Ninja >/dev/null && cmake --build /root/hello >/dev/null
  cd /root/hello && QUORB_REGISTRY_DIR=/root/registry QUORB_STORAGE=/root/storage.db XDG_RUNTIME_DIR=/root/runtime ./hello /root/hello.log
  grep "Hello from a Quorb program." /root/hello.log'

step "apt purge, and nothing of the packages left"
owned=$(inside 'dpkg -L quorb quorb-dev')
inside 'apt-get purge -y -q quorb quorb-dev >/dev/null && apt-get autoremove -y -q --purge >/dev/null'
inside 'find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /pkgs -o -path /example -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log -o -path /tmp -o -path /root \) -prune -o -print | sort' > "$root/../after.$$"
left=$(comm -13 "$root/../before.$$" "$root/../after.$$" | grep -v '^/var/lib/quorb' || true)
for f in $owned; do
  if [ -e "$root$f" ] && [ ! -d "$root$f" ]; then left+=$'\n'"$f"; fi
done
rm -f "$root/../before.$$" "$root/../after.$$"
if [ -n "$left" ]; then
  echo "package-test.sh: left behind after purge:" >&2
  echo "$left" >&2
  exit 1
fi
echo "Nothing left behind. The packages install, work and leave cleanly."
