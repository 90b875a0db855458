#!/usr/bin/env bash
# Launcher benchmarks, on the release build (build/release):
#  1. start-up: Setup from its start to its end on an empty medium (its window
#     shown and active, nothing to unpack or run), against a minimal Qt 6
#     dialog built the same way: one warm-up run of each, then N rounds of one
#     run each, the order swapped every round, offscreen; medians, quartiles
#     and the median of the rounds' ratios;
#  2. the whole demo installation (scripts/demo.sh's medium) against unpacking
#     the same archive with "qba extract" and running the setup programs by hand.
# Usage: bench/launcher/run.sh [RUNS] [startup]   (default 30 runs; "startup":
# the start-up only)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-30}
parts=${2:-all}
build=$root/build/release

cmake --preset release >/dev/null
cmake --build --preset release --target Setup qba MinimalDialog >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen

now_us() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
# The first and third quartiles, nearest rank.
quartiles() {
  sort -n | awk '{v[NR]=$1} END {q1=int((NR+3)/4); q3=int((3*NR+3)/4); print v[q1] " " v[q3]}'
}

# An empty medium and a registered server: with /CONTINUE the launcher shows
# its window, starts the sequence on the first activation, finds nothing to
# unpack and nothing to run, and ends. What is measured is its start-up.
mkdir -p "$work/empty/medium" "$work/empty/tmp" "$work/empty/registry" "$work/empty/src"
cp "$build/bin/Setup" "$work/empty/medium/"
"$build/bin/qba" create "$work/empty/medium/SETUP.QBA" "$work/empty/src" >/dev/null
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Borland\\InterBase\\CurrentVersion]\r\n"Version"="WI-V6.3.0 Firebird"\r\n' \
  > "$work/empty/registry/HKEY_LOCAL_MACHINE.reg"

# Prints the microseconds one start takes (Qt's notes on standard error,
# such as a missing XDG_RUNTIME_DIR, are left out; a failed start ends the run).
time_setup() {
  local t0 t1
  t0=$(now_us)
  TMPDIR=$work/empty/tmp QUORB_REGISTRY_DIR=$work/empty/registry \
    "$work/empty/medium/Setup" /CONTINUE /NOHELPUPDATE 2>/dev/null || return 1
  t1=$(now_us)
  echo $((t1 - t0))
}
time_minimal() {
  local t0 t1
  t0=$(now_us)
  "$build/bin/MinimalDialog" 2>/dev/null || return 1
  t1=$(now_us)
  echo $((t1 - t0))
}

# The first start of each reads its libraries and the font cache from disk.
time_setup >/dev/null
time_minimal >/dev/null
: > "$work/setup.txt"; : > "$work/minimal.txt"; : > "$work/ratio.txt"
for round in $(seq "$runs"); do
  if [ $((round % 2)) -eq 1 ]; then
    s=$(time_setup); m=$(time_minimal)
  else
    m=$(time_minimal); s=$(time_setup)
  fi
  echo "$s" >> "$work/setup.txt"
  echo "$m" >> "$work/minimal.txt"
  awk -v a="$s" -v b="$m" 'BEGIN {printf "%.4f\n", a / b}' >> "$work/ratio.txt"
done
setup_us=$(median < "$work/setup.txt")
minimal_us=$(median < "$work/minimal.txt")
read -r setup_q1 setup_q3 < <(quartiles < "$work/setup.txt")
read -r minimal_q1 minimal_q3 < <(quartiles < "$work/minimal.txt")
round_ratio=$(sort -n "$work/ratio.txt" | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}')

ms() { awk -v us="$1" 'BEGIN {printf "%.1f ms", us / 1000}'; }
echo "Runs: $runs rounds (medians, quartiles in brackets), offscreen, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Start-up: Setup $(ms "$setup_us") [$(ms "$setup_q1")-$(ms "$setup_q3")], minimal Qt 6 dialog $(ms "$minimal_us") [$(ms "$minimal_q1")-$(ms "$minimal_q3")]"
echo "  ratio of the medians $(awk -v a="$setup_us" -v b="$minimal_us" 'BEGIN {printf "%.2f", a / b}'), median of the rounds' ratios $(printf '%.2f' "$round_ratio") (goal <= 1.05)"
[ "$parts" = startup ] && exit 0

# The demo medium of scripts/demo.sh.
mkdir -p "$work/demo/medium" "$work/demo/programs"
cp scripts/demo/hhupd.exe scripts/demo/IBSetup.exe scripts/demo/K7Setup.exe "$work/demo/programs/"
"$build/bin/qba" create "$work/demo/medium/SETUP.QBA" "$work/demo/programs" >/dev/null
cp "$build/bin/Setup" "$work/demo/medium/"
fresh() {
  rm -rf "$work/run"
  mkdir -p "$work/run/tmp" "$work/run/registry" "$work/run/installed"
}
: > "$work/install.txt"; : > "$work/extract.txt"; : > "$work/byhand.txt"
for _ in $(seq "$runs"); do
  fresh
  t0=$(now_us)
  TMPDIR=$work/run/tmp QUORB_REGISTRY_DIR=$work/run/registry QUORB_DEMO_TARGET=$work/run/installed \
    "$work/demo/medium/Setup" /CONTINUE >/dev/null
  t1=$(now_us)
  echo $((t1 - t0)) >> "$work/install.txt"
  # The installed program was started without waiting; let it finish.
  for _ in $(seq 100); do
    [ -f "$work/run/installed/zeda-k7/started.log" ] && break
    sleep 0.05
  done

  fresh
  t0=$(now_us)
  "$build/bin/qba" extract "$work/demo/medium/SETUP.QBA" -C "$work/run/tmp" >/dev/null
  t1=$(now_us)
  echo $((t1 - t0)) >> "$work/extract.txt"
  # The same three programs run by hand, as the launcher runs them.
  chmod u+x "$work/run/tmp"/*
  t0=$(now_us)
  (
    cd "$work/run/tmp"
    export TMPDIR=$work/run/tmp QUORB_REGISTRY_DIR=$work/run/registry QUORB_DEMO_TARGET=$work/run/installed
    for p in *; do
      case "$p" in
        [Hh][Hh][Uu][Pp][Dd]*) "./$p" /Q ;;
        *) "./$p" "$work/demo/medium/" ;;
      esac
    done >/dev/null
    "$work/run/installed/zeda-k7/k7demo" >/dev/null
  )
  t1=$(now_us)
  echo $((t1 - t0)) >> "$work/byhand.txt"
done
install_us=$(median < "$work/install.txt")
extract_us=$(median < "$work/extract.txt")
byhand_us=$(median < "$work/byhand.txt")

echo "Demo installation with Setup: $(ms "$install_us") in all"
echo "  of which after the start-up (unpacking, the setup programs, the final start): $(ms $((install_us - setup_us)))"
echo "qba extract of the same archive: $(ms "$extract_us"); the setup programs run by hand: $(ms "$byhand_us");"
echo "  together: $(ms $((extract_us + byhand_us)))"
