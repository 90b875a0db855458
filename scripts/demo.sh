#!/usr/bin/env bash
# The launcher's main job in one command: builds Setup and a demo medium
# (Setup beside a SETUP.QBA of demo setup programs), then installs the demo
# product with it. Nothing is written outside build/release/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

step() { printf '\n== %s\n' "$*"; }

step "Installing the build dependencies"
scripts/deps.sh

step "Building the release programs into build/release"
cmake --preset release >/dev/null
cmake --build --preset release --target Setup qba

build=$root/build/release
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/medium" "$demo/programs" "$demo/tmp" "$demo/registry" "$demo/installed"

step "Packing the demo setup programs into $demo/medium/SETUP.QBA"
cp scripts/demo/hhupd.exe scripts/demo/IBSetup.exe scripts/demo/K7Setup.exe "$demo/programs/"
"$build/bin/qba" create "$demo/medium/SETUP.QBA" "$demo/programs"
"$build/bin/qba" list "$demo/medium/SETUP.QBA" -v
cp "$build/bin/Setup" "$demo/medium/Setup"
echo "The medium holds only: $(ls "$demo/medium" | tr '\n' ' ')"

# The launcher's world for the demo: its temporary folder, its registry, a
# restart that only says so, and where the demo setups install.
export TMPDIR=$demo/tmp
export QUORB_REGISTRY_DIR=$demo/registry
export QUORB_REBOOT_COMMAND="echo '[demo] the launcher asked for a restart; the demo does not restart the machine'"
export QUORB_DEMO_TARGET=$demo/installed
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 700 "$demo/runtime"
  export XDG_RUNTIME_DIR=$demo/runtime
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != offscreen ]; then
  step "Starting Setup: press \"Instalovat\" in its window"
  "$demo/medium/Setup"
else
  step "No display: starting Setup offscreen with /CONTINUE"
  QT_QPA_PLATFORM=offscreen timeout 300 "$demo/medium/Setup" /CONTINUE
fi

# The installed program is started without waiting; give it a moment.
for _ in $(seq 50); do
  [ -f "$demo/installed/zeda-k7/started.log" ] && break
  sleep 0.1
done

step "What was installed where"
echo "Setup unpacked into $TMPDIR:"
ls -l "$TMPDIR"
echo
echo "Installed files below $QUORB_DEMO_TARGET:"
find "$QUORB_DEMO_TARGET" -type f | sort
echo
echo "Registry (HKEY_LOCAL_MACHINE) in $QUORB_REGISTRY_DIR:"
tr -d '\r' < "$QUORB_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg" 2>/dev/null || echo "(empty)"
echo
if [ -f "$demo/installed/zeda-k7/started.log" ]; then
  echo "The launcher started the installed program $demo/installed/zeda-k7/k7demo."
else
  echo "The installed program did not start." >&2
  exit 1
fi
