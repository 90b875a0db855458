#!/usr/bin/env bash
# Setup archive benchmark: qba create/extract against zip -9/unzip and
# tar czf/xzf (gzip -9) on the same generated corpus, in one run.
#
#   bench/archive/run.sh [WORKDIR]      (default: build/bench-archive)
#   CORPUS_MB=300   size of the corpus
#   QBA=path        the qba to measure (default: build-rel/bin/qba, else build/bin/qba)
#
# Use a release build: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel qba
# Prints wall time, the ratio to qba and the peak resident memory (/usr/bin/time -v).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/bench-archive}
corpus_mb=${CORPUS_MB:-300}
qba=${QBA:-}
if [[ -z $qba ]]; then
  for candidate in "$root/build-rel/bin/qba" "$root/build/bin/qba"; do
    [[ -x $candidate ]] && qba=$candidate && break
  done
fi
[[ -x ${qba:-} ]] || { echo "qba not found; set QBA=path" >&2; exit 2; }
for tool in zip unzip tar gzip /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

mkdir -p "$work"
corpus="$work/corpus-$corpus_mb"
if [[ ! -d $corpus ]]; then
  echo "generating a ${corpus_mb} MB corpus in $corpus"
  python3 "$root/bench/archive/gen_corpus.py" "$corpus.tmp" "$corpus_mb"
  mv "$corpus.tmp" "$corpus"
fi
files=$(find "$corpus" -type f | wc -l)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
echo "corpus: $files files, $((bytes / 1048576)) MiB; qba: $qba"

out="$work/out"
rm -rf "$out"
mkdir -p "$out"

# measure NAME COMMAND...: runs in the corpus's parent folder, records wall
# seconds and peak RSS in KiB.
declare -A wall rss
measure() {
  local name=$1
  shift
  local log="$out/$name.time"
  (cd "$work" && /usr/bin/time -v -o "$log" "$@" >/dev/null)
  wall[$name]=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")
  rss[$name]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

name=$(basename "$corpus")
# Warm the page cache so that every tool reads the corpus from memory.
tar -cf - -C "$work" "$name" >/dev/null

measure qba_create "$qba" create "$out/a.qba" "$name"
measure zip_create zip -9 -r -q "$out/a.zip" "$name"
measure tar_create tar -I "gzip -9" -cf "$out/a.tgz" "$name"
mkdir -p "$out/x-qba" "$out/x-zip" "$out/x-tar"
measure qba_extract "$qba" extract "$out/a.qba" -C "$out/x-qba"
measure zip_extract unzip -q "$out/a.zip" -d "$out/x-zip"
measure tar_extract tar -xzf "$out/a.tgz" -C "$out/x-tar"

# The unpacked trees must hold the corpus (qba stores names in upper case).
file_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
[[ $(find "$out/x-qba" -type f | wc -l) -eq $files ]] || { echo "qba extracted a different number of files" >&2; exit 1; }
[[ $(file_bytes "$out/x-qba") -eq $(file_bytes "$corpus") ]] || { echo "qba extracted different bytes" >&2; exit 1; }

size() { stat -c %s "$1"; }
printf '\n%-12s %10s %10s %12s %12s\n' "step" "wall s" "vs qba" "peak MiB" "archive MiB"
for op in create extract; do
  for tool in qba zip tar; do
    key=${tool}_$op
    case $tool in qba) file=a.qba ;; zip) file=a.zip ;; tar) file=a.tgz ;; esac
    ratio=$(awk -v a="${wall[$key]}" -v b="${wall[qba_$op]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-12s %10s %10s %12.1f %12.1f\n' "$key" "${wall[$key]}" "$ratio" \
      "$(awk -v k="${rss[$key]}" 'BEGIN { print k / 1024 }')" \
      "$(awk -v s="$(size "$out/$file")" 'BEGIN { print s / 1048576 }')"
  done
done
echo
echo "ratios above 1.00 mean the other tool took longer than qba"
rm -rf "$out/x-qba" "$out/x-zip" "$out/x-tar"
