#!/usr/bin/env bash
# Sorted collection benchmark on the release build (build/release): N buckets
# (default 100000) added to a sorted collection inside one update, then each
# found by its key; RUNS runs (default 5), each printed, then the load.
# Usage: bench/collections/run.sh [N] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-100000}
runs=${2:-5}

cmake --preset release >/dev/null
nice cmake --build --preset release --target CollectionsBench >/dev/null

for ((i = 1; i <= runs; i++)); do
  echo "== run $i"
  build/release/bin/CollectionsBench "$count"
done
echo "== load: $(uptime)"
