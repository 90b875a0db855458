#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the sanitizers in build/fuzz and
# runs them over their corpus in fuzz/corpus/<target>.
#
#   scripts/fuzz.sh               each target in turn for a bounded time over a
#                                 copy of its corpus; exits non-zero when a
#                                 target finds a crash, a leak, a time-out or a
#                                 memory blow-up
#   scripts/fuzz.sh --long MIN    every target at the same time for MIN minutes
#                                 of wall time, growing fuzz/corpus/<target>;
#                                 the grown corpus is then minimised in place
#                                 and executions, coverage and peak memory are
#                                 printed per target. A crash is kept in
#                                 build/fuzz/artifacts/<target>/ and the target
#                                 goes on for the rest of its time.
#   scripts/fuzz.sh --seeds       writes the seed inputs (fuzz/seeds.cpp: images,
#                                 requests and frames made by the framework's
#                                 own writers) into fuzz/corpus/<target>/ and the
#                                 large regression inputs into fuzz/regressions/
#
# Inputs in fuzz/regressions/<target>/, each named after the defect it once
# showed, are run first in both modes and never minimised away.
#
# Limits per input: libFuzzer ends a run at an input that takes more than
# 120 s of wall time (a hang: under nice on a loaded machine an input of
# 6 ms waited 25 s for a processor), at a process larger than 2 GiB or a
# single allocation of 512 MiB; inputs are up to 1 MiB (64 KiB for the
# archive targets), large enough for a tree of 150 000 members. The targets
# persistent, objstream, frame and session also check each input against a budget of
# heap memory and processor time that grows with its size
# (fuzz/FuzzLimits.h), which a shared machine's load does not stretch.
#
#   QUORB_FUZZ_TIME  seconds per target in the short run (default 30)
#   QUORB_FUZZ_BUILD build folder (default build/fuzz)
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}

# The regression folder of a target, when it has one.
regressions() {
  [ -d "$root/fuzz/regressions/$1" ] && echo "$root/fuzz/regressions/$1"
  return 0
}

long_minutes=
write_seeds=
case "${1:-}" in
  "") ;;
  -h|--help) usage; exit 0 ;;
  --seeds) write_seeds=1 ;;
  --long)
    long_minutes=${2:-}
    if ! [[ "$long_minutes" =~ ^[1-9][0-9]*$ ]]; then
      echo "fuzz.sh: --long needs a number of minutes" >&2
      exit 2
    fi ;;
  *) usage >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORB_FUZZ_BUILD:-$root/build/fuzz}
seconds=${QUORB_FUZZ_TIME:-30}
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# The limits for a target's runs.
limits() {
  local max_len=1048576
  case "$1" in dirparse|dirreader) max_len=65536 ;; esac
  echo -timeout=120 -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=$max_len
}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DQUORB_FUZZ=ON -DQUORB_WERROR=ON -DBUILD_TESTING=OFF >/dev/null

targets=()
for seeds in "$root"/fuzz/corpus/*/; do
  targets+=("fuzz_$(basename "$seeds")")
done
if [ -n "$write_seeds" ]; then
  ninja -C "$build" fuzz_seeds
  mkdir -p "$root"/fuzz/corpus/{persistent,objstream,provider,frame,dump,batchline,regtext,session} "$root/fuzz/regressions/persistent"
  "$build/bin/fuzz_seeds" "$root/fuzz"
  exit 0
fi
ninja -C "$build" "${targets[@]}"

if [ -z "$long_minutes" ]; then
  for target in "${targets[@]}"; do
    name=${target#fuzz_}
    work="$build/corpus/$name"
    mkdir -p "$work" "$build/artifacts/$name"
    echo "== $target for ${seconds}s"
    "$build/bin/$target" -max_total_time="$seconds" $(limits "$name") \
      -artifact_prefix="$build/artifacts/$name/" "$work" "$root/fuzz/corpus/$name" $(regressions "$name")
  done
  exit 0
fi

# One target for the whole budget. libFuzzer stops at its first crash, so it
# is started again with the time that is left; every run's log is kept.
fuzz_long() {
  local name=$1 logs=$2 end=$(( $(date +%s) + long_minutes * 60 )) run=0 left
  while left=$(( end - $(date +%s) )); [ "$left" -gt 0 ]; do
    run=$((run + 1))
    "$build/bin/fuzz_$name" -max_total_time="$left" $(limits "$name") -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name/" "$root/fuzz/corpus/$name" $(regressions "$name") \
      >"$logs/run$run.log" 2>&1 || echo "$run" >>"$logs/crashed"
  done
}

# Sums a libFuzzer statistic over a target's runs.
stat_sum() {
  cat "$1"/run*.log | sed -n "s/^stat::$2: *//p" | awk '{ s += $1 } END { print s + 0 }'
}

pids=()
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  logs="$build/long/$name"
  rm -rf "$logs"
  mkdir -p "$logs" "$build/artifacts/$name"
  echo "== $target for ${long_minutes} min"
  fuzz_long "$name" "$logs" &
  pids+=($!)
done
wait "${pids[@]}"

printf '%-12s %14s %8s %8s %8s %8s %8s\n' target executions cov ft corpus rss_mb crashes
status=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  logs="$build/long/$name"
  # The grown corpus is minimised: the inputs that together keep every feature.
  minimised="$build/long/$name.min"
  rm -rf "$minimised"
  mkdir -p "$minimised"
  "$build/bin/$target" -merge=1 $(limits "$name") "$minimised" "$root/fuzz/corpus/$name" >"$logs/merge.log" 2>&1
  rm -rf "$root/fuzz/corpus/$name"
  mv "$minimised" "$root/fuzz/corpus/$name"
  last=$(grep -h -E '^#[0-9]+.*cov: ' "$logs"/run*.log | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=0
  [ -f "$logs/crashed" ] && crashes=$(wc -l <"$logs/crashed")
  [ "$crashes" -eq 0 ] || status=1
  rss=$(cat "$logs"/run*.log | sed -n 's/^stat::peak_rss_mb: *//p' | sort -n | tail -n 1)
  printf '%-12s %14s %8s %8s %8s %8s %8s\n' "$name" "$(stat_sum "$logs" number_of_executed_units)" \
    "${cov:-?}" "${ft:-?}" "$(ls "$root/fuzz/corpus/$name" | wc -l)" "${rss:-?}" "$crashes"
done
exit "$status"
