#!/usr/bin/env bash
# The provider under hostile peers, on the release build (build/release):
# peak resident memory under a compressed Boolean-array bomb and under 300
# connections that never log on, and the time from SIGTERM to the exit with
# hostile peers attached. RUNS runs (default 1), each printed, then the load.
# Settings, storage and the provider's window live in WORKDIR (default
# build/release/bench-provider), which is emptied first.
# Usage: bench/provider/run.sh [WORKDIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
workdir=${1:-build/release/bench-provider}
runs=${2:-1}

cmake --preset release >/dev/null
nice cmake --build --preset release --target HostileBench >/dev/null
for ((i = 1; i <= runs; i++)); do
  echo "== run $i (load before: $(uptime | sed 's/.*load average: //'))"
  build/release/bin/HostileBench "$workdir"
done
echo "== load: $(uptime)"
