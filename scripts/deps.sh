#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need. Idempotent, and quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev
  zlib1g-dev libdeflate-dev libjpeg62-turbo-dev libjpeg-turbo-progs
  qt6-base-dev libgl-dev libfontconfig-dev
  libsqlite3-dev
  libpq-dev postgresql
  clang libclang-rt-14-dev
  qt6-translations-l10n xvfb xauth x11-utils
  zip unzip time fonts-dejavu-core python3 sqlite3
  locales
)
# Making and checking the Debian packages needs a few more.
if [ "${1:-}" = "--package" ]; then
  packages+=(dpkg-dev file lintian)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
