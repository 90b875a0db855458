#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds examples/hello against it
# with find_package(Quorb) as a framework programmer would, and runs it.
# Usage: hello-against-install.sh BUILD_DIR SOURCE_DIR CXX_COMPILER "CXX_FLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source/examples/hello" -B "$scratch/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$scratch/build" >/dev/null || { cmake --build "$scratch/build"; exit 1; }

# The installed plugin lies in the scratch prefix, not in the folder the
# framework was configured with, so the program's QUORB.CFG names it.
plugin=$(find "$scratch/prefix" -name QbStg10.so)
[ -n "$plugin" ] || { echo "the installation holds no QbStg10.so" >&2; exit 1; }
printf '[Client]\n[Server]\nStorageDLL=%s\n' "$plugin" > "$scratch/build/QUORB.CFG"
mkdir -p "$scratch/home" "$scratch/registry" "$scratch/runtime"
chmod 700 "$scratch/runtime"
out=$(cd "$scratch/build" && env HOME="$scratch/home" QUORB_REGISTRY_DIR="$scratch/registry" \
  QUORB_STORAGE="$scratch/storage.db" XDG_RUNTIME_DIR="$scratch/runtime" TMPDIR="$scratch" \
  ./hello "$scratch/hello.log")
echo "$out"
[ "$out" = "hello: the object manager created the repository storage" ]
grep -q "Hello from a Quorb program." "$scratch/hello.log"
