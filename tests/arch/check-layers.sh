#!/usr/bin/env bash
# The layering rules that the compiler cannot see: only the OS layer talks to
# the operating system. Prints each breach and exits 1 when there is one.
set -u
root=${1:?usage: check-layers.sh SOURCE_ROOT}
cd "$root" || exit 2
status=0
breach() { echo "$1"; status=1; }

# Files that may hold system calls: the OS layer only.
outside_os=$(find Lib/Platform/Runtime Lib/QbCore launcher tools plugins -name '*.cpp' -o -name '*.h' 2>/dev/null)

while IFS= read -r hit; do breach "system header outside the OS layer: $hit"; done < <(
  grep -nE '#include <(unistd|fcntl|dirent|dlfcn|pwd|signal|spawn|poll|langinfo|locale|wctype|malloc|time)\.h>|#include <sys/' \
    $outside_os)

while IFS= read -r hit; do breach "system call outside the OS layer: $hit"; done < <(
  grep -nE '(^|[^A-Za-z0-9_.>])(::)?(open|openat|fstat|lstat|stat|unlink|rename|chmod|fchmod|fsync|fdatasync|mkdir|readlink|isatty|pipe2?|poll|sigaction|mallopt)\(' \
    $outside_os | grep -vE '^[^:]+:[0-9]+:\s*//')

while IFS= read -r hit; do breach "OS-private header used outside the OS layer: $hit"; done < <(
  grep -n '#include "Posix.h"' $outside_os)

while IFS= read -r file; do breach "system-specific source outside the OS layer: $file"; done < <(
  find Lib launcher tools plugins -name '*_posix.cpp' -not -path 'Lib/Platform/OS/*' 2>/dev/null)

[ $status -eq 0 ] && echo "layers: no breach"
exit $status
