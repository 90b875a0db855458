#!/usr/bin/env bash
# Remote call benchmark on the release build (build/release): round trips of
# a small call, and writes and reads of a 1 MiB value, plain and compressed,
# with 1, 8 and 64 client processes at once against a provider on loopback,
# for SECONDS each (default 3); RUNS runs (default 1), each printed, then the
# load. Settings, storage and the provider's window live in WORKDIR (default
# build/release/bench-remote), which is emptied first.
# Usage: bench/remote/run.sh [WORKDIR] [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
workdir=${1:-build/release/bench-remote}
seconds=${2:-3}
runs=${3:-1}

cmake --preset release >/dev/null
nice cmake --build --preset release --target RemoteBench >/dev/null
for ((i = 1; i <= runs; i++)); do
  echo "== run $i (load before: $(uptime | sed 's/.*load average: //'))"
  build/release/bin/RemoteBench "$workdir" "$seconds"
done
echo "== load: $(uptime)"
