#!/usr/bin/env bash
# Repository benchmark on the release build (build/release): QbNewObject of a
# cached class, a class descriptor's open-read-close and one WriteValuesEx of
# ten values, each against the same work done directly, for SECONDS each
# (default 3); RUNS runs per store (default 3), each printed with the load.
# STORES (default "sqlite postgresql") picks the stores: the SQLite database
# lies in WORKDIR (default build/release/bench-repository), which should be on
# the disk the programs' storage would use; PostgreSQL is a throwaway cluster
# made below WORKDIR on a free loopback port and removed at the end, however
# the run ends.
# Usage: bench/repository/run.sh [WORKDIR] [SECONDS] [RUNS] [STORES]
set -euo pipefail
cd "$(dirname "$0")/../.."
case ${1:-} in -h | --help)
  sed -n '2,11p' "$0" | cut -c3-
  exit 0
  ;;
esac
workdir=${1:-build/release/bench-repository}
seconds=${2:-3}
runs=${3:-3}
stores=${4:-sqlite postgresql}

cmake --preset release >/dev/null
nice cmake --build --preset release --target RepositoryBench >/dev/null
mkdir -p "$workdir"
for store in $stores; do
  case $store in
  sqlite)
    echo "== SQLite, file system of $workdir: $(df -T "$workdir" | awk 'NR==2 {print $2}')"
    for ((i = 1; i <= runs; i++)); do
      echo "== run $i"
      build/release/bin/RepositoryBench "$workdir" "$seconds"
      echo "== load: $(uptime)"
    done
    ;;
  postgresql)
    # The cluster's script exports its port and password; libpq reads the
    # password from PGPASSWORD, so it is on no command line.
    echo "== PostgreSQL: a throwaway cluster on loopback (fsync off, as the tests run it)"
    tests/plugins/qbstgpg/with-postgres.sh "$workdir" bash -c 'set -euo pipefail
      export PGPASSWORD=$QB_TEST_PG_PASSWORD
      for ((i = 1; i <= $3; i++)); do
        echo "== run $i"
        "$1/bin/RepositoryBench" "postgresql://qbtest@127.0.0.1:$QB_TEST_PG_PORT/qbtest" "$2"
        echo "== load: $(uptime)"
      done' bench "$PWD/build/release" "$seconds" "$runs"
    ;;
  *)
    echo "run.sh: unknown store $store (sqlite, postgresql)" >&2
    exit 2
    ;;
  esac
done
