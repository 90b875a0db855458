#!/usr/bin/env bash
# Remote call benchmark on the release build (build/release), against a
# provider on loopback: one client's time per call for a 1 MiB write and a
# small read, through the provider, on the storage in the client's own
# process and as a raw loopback round trip (the floor); the provider's peak
# and settled memory when 1, 16 and 64 clients write 4 MiB each; calls per
# second with 1, 8 and 64 client processes at once, plain and compressed.
# SECONDS per measurement (default 3); RUNS runs (default 1), each printed
# as Markdown tables, then the load. Settings, storage and the provider's
# window live in WORKDIR (default build/release/bench-remote), which is
# emptied first.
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
