#!/usr/bin/env bash
# Persistent objects benchmark on the release build (build/release): for each
# member count (default 0 1 100000 1000000) decoding a flat image, freeing,
# clearing, assigning over it and reading it cut by one byte; then qbobj
# decode of a flat image of MEMBERS members (default 650000, about 10 MB) with
# its time and peak memory (/usr/bin/time). Each count runs in a process of
# its own; the load is printed at the end.
# Usage: bench/persistence/run.sh [MEMBERS] [COUNT...]
set -euo pipefail
cd "$(dirname "$0")/../.."
members=${1:-650000}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(0 1 100000 1000000)

cmake --preset release >/dev/null
nice cmake --build --preset release --target PersistenceBench qbobj >/dev/null

for n in "${counts[@]}"; do
  echo "== $n members"
  build/release/bin/PersistenceBench "$n"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/bin/PersistenceBench image "$members" "$work/flat.bin"
echo "== qbobj decode"
/usr/bin/time -f '%e s wall, %U s user, %M kB peak' build/release/bin/qbobj decode "$work/flat.bin" >"$work/flat.json"
echo "== qbobj encode"
/usr/bin/time -f '%e s wall, %U s user, %M kB peak' build/release/bin/qbobj encode "$work/flat.json" | cmp - "$work/flat.bin"
echo "== load: $(uptime)"
