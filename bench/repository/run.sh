#!/usr/bin/env bash
# Repository benchmark on the release build (build/release): QbNewObject of a
# cached class, a class descriptor's open-read-close and one WriteValuesEx of
# ten values, each against the same work done directly, for SECONDS each
# (default 3); RUNS runs (default 3), each printed, then the load. The
# database lies in WORKDIR (default build/release/bench-repository), which
# should be on the disk the programs' storage would use.
# Usage: bench/repository/run.sh [WORKDIR] [SECONDS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
workdir=${1:-build/release/bench-repository}
seconds=${2:-3}
runs=${3:-3}

cmake --preset release >/dev/null
nice cmake --build --preset release --target RepositoryBench >/dev/null
mkdir -p "$workdir"
echo "== file system of $workdir: $(df -T "$workdir" | awk 'NR==2 {print $2}')"
for ((i = 1; i <= runs; i++)); do
  echo "== run $i"
  build/release/bin/RepositoryBench "$workdir" "$seconds"
done
echo "== load: $(uptime)"
