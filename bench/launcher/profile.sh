#!/usr/bin/env bash
# The launcher's start-up in figures that the machine's load does not change:
# instructions executed (callgrind) and system calls (strace -f), of Setup on
# the empty medium of run.sh against the minimal Qt 6 dialog, on the release
# build. Each program runs once under each tool; both are deterministic to a
# few thousand instructions.
# Usage: bench/launcher/profile.sh [OUTDIR]   (keeps the callgrind files there)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$root/build/release
for tool in valgrind strace; do
  command -v "$tool" >/dev/null || { echo "profile.sh: $tool is needed" >&2; exit 1; }
done

cmake --preset release >/dev/null
cmake --build --preset release --target Setup qba MinimalDialog >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=${1:-$work/out}
mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen

mkdir -p "$work/empty/medium" "$work/empty/tmp" "$work/empty/registry" "$work/empty/src"
cp "$build/bin/Setup" "$work/empty/medium/"
"$build/bin/qba" create "$work/empty/medium/SETUP.QBA" "$work/empty/src" >/dev/null
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Borland\\InterBase\\CurrentVersion]\r\n"Version"="WI-V6.3.0 Firebird"\r\n' \
  > "$work/empty/registry/HKEY_LOCAL_MACHINE.reg"

# Runs one program (setup or minimal) with a tool in front of it, in place
# of the calling shell, so that the tool's process id is the caller's.
run() {
  local which=$1
  shift
  if [ "$which" = setup ]; then
    TMPDIR=$work/empty/tmp QUORB_REGISTRY_DIR=$work/empty/registry \
      exec "$@" "$work/empty/medium/Setup" /CONTINUE /NOHELPUPDATE
  else
    exec "$@" "$build/bin/MinimalDialog"
  fi
}

# Instructions of the program's own process (the product setup's start is a
# second process, which fails at once on this medium): all its threads, and
# its main thread, on which the window waits.
instructions() {
  local which=$1
  (run "$which" valgrind --tool=callgrind --separate-threads=yes \
    --callgrind-out-file="$out/callgrind.$which.%p") >"$out/callgrind.$which.log" 2>&1 &
  local pid=$!
  wait "$pid"
  local all main
  all=$(cat "$out/callgrind.$which.$pid"-* | awk '/^totals:/ {sum += $2} END {print sum}')
  main=$(awk '/^totals:/ {print $2}' "$out/callgrind.$which.$pid-01")
  echo "$all $main"
}

syscalls() {
  (run "$1" strace -f -c -o "$out/strace.$1") >/dev/null 2>&1
  awk '$NF == "total" {print $4}' "$out/strace.$1"
}

read -r setup_ir setup_main < <(instructions setup)
read -r minimal_ir minimal_main < <(instructions minimal)
setup_sc=$(syscalls setup)
minimal_sc=$(syscalls minimal)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
echo "Instructions, all threads: Setup $setup_ir, minimal Qt 6 dialog $minimal_ir, ratio $(ratio "$setup_ir" "$minimal_ir")"
echo "Instructions, main thread: Setup $setup_main, minimal Qt 6 dialog $minimal_main, ratio $(ratio "$setup_main" "$minimal_main")"
echo "System calls: Setup $setup_sc, minimal Qt 6 dialog $minimal_sc"
echo "Load: $(cut -d' ' -f1-3 /proc/loadavg); callgrind and strace files: $out"
