#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time over a copy of its seed corpus. Exits non-zero when a target
# finds a crash, a leak, a time-out or a memory blow-up.
#   QUORB_FUZZ_TIME  seconds per target (default 30)
#   QUORB_FUZZ_BUILD build folder (default build/fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORB_FUZZ_BUILD:-$root/build/fuzz}
seconds=${QUORB_FUZZ_TIME:-30}
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DQUORB_FUZZ=ON -DQUORB_WERROR=ON -DBUILD_TESTING=OFF >/dev/null

targets=()
for seeds in "$root"/fuzz/corpus/*/; do
  targets+=("fuzz_$(basename "$seeds")")
done
ninja -C "$build" "${targets[@]}"

for target in "${targets[@]}"; do
  name=${target#fuzz_}
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts/$name"
  echo "== $target for ${seconds}s"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$build/artifacts/$name/" "$work" "$root/fuzz/corpus/$name"
done
