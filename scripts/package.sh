#!/usr/bin/env bash
# Builds the Debian packages: quorb (programs, plugins, framework library,
# message file, manuals) and quorb-dev (headers, CMake package). They land in
# build/package/ and are checked with lintian.
# Usage: scripts/package.sh [--no-lintian]
set -euo pipefail
cd "$(dirname "$0")/.."

lint=1
case "${1:-}" in
  --no-lintian) lint=0 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--no-lintian]" >&2; exit 2 ;;
esac

scripts/deps.sh --package
build=$PWD/build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DQUORB_WERROR=ON >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls -1 "$build"/*.deb
if [ $lint -eq 1 ]; then
  # Errors fail the build; warnings and notes are shown.
  lintian --fail-on error --tag-display-limit 0 "$build"/*.deb
fi
