#!/usr/bin/env bash
# Setup archive benchmark: qba create/extract with one thread and with JOBS
# threads against zip -9/unzip and tar czf/xzf (gzip -9) on the same generated
# corpus, in one run.
#
#   bench/archive/run.sh [WORKDIR]      (default: build/bench-archive)
#   CORPUS_MB=300   size of the corpus
#   JOBS=N          threads of the second qba runs (default: nproc)
#   QBA=path        the qba to measure (default: build/release/bin/qba)
#
# Use a release build: cmake --preset release && cmake --build build/release --target qba
# Prints wall time and peak resident memory (/usr/bin/time -v) of each step,
# qba's time against zip and unzip, the scaling from one thread to JOBS, and
# the machine's load before and after. Run it without nice: the figures are
# about the tools, not about what else the machine does.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/bench-archive}
corpus_mb=${CORPUS_MB:-300}
jobs=${JOBS:-$(nproc)}
qba=${QBA:-}
if [[ -z $qba ]]; then
  for candidate in "$root/build/release/bin/qba" "$root/build-rel/bin/qba" "$root/build/bin/qba"; do
    [[ -x $candidate ]] && qba=$candidate && break
  done
fi
[[ -x ${qba:-} ]] || { echo "qba not found; set QBA=path" >&2; exit 2; }
for tool in zip unzip tar gzip cmp /usr/bin/time python3; do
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
echo "corpus: $files files, $((bytes / 1048576)) MiB; qba: $qba; JOBS=$jobs"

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
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm the page cache so that every tool reads the corpus from memory.
tar -cf - -C "$work" "$name" >/dev/null

measure qba_create_1 "$qba" create "$out/a1.qba" "$name" -j 1
measure qba_create_n "$qba" create "$out/a.qba" "$name" -j "$jobs"
measure zip_create zip -9 -r -q "$out/a.zip" "$name"
measure tar_create tar -I "gzip -9" -cf "$out/a.tgz" "$name"
cmp -s "$out/a1.qba" "$out/a.qba" || { echo "qba -j 1 and -j $jobs wrote different archives" >&2; exit 1; }
for dir in x-qba1 x-qba x-zip x-tar; do mkdir -p "$out/$dir"; done
measure qba_extract_1 "$qba" extract "$out/a.qba" -C "$out/x-qba1" -j 1
measure qba_extract_n "$qba" extract "$out/a.qba" -C "$out/x-qba" -j "$jobs"
measure zip_extract unzip -q "$out/a.zip" -d "$out/x-zip"
measure tar_extract tar -xzf "$out/a.tgz" -C "$out/x-tar"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The unpacked trees must hold the corpus (qba stores names in upper case).
file_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
for dir in x-qba1 x-qba; do
  [[ $(find "$out/$dir" -type f | wc -l) -eq $files ]] || { echo "qba extracted a different number of files" >&2; exit 1; }
  [[ $(file_bytes "$out/$dir") -eq $bytes ]] || { echo "qba extracted different bytes" >&2; exit 1; }
done

size() { stat -c %s "$1"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="${wall[$1]}" -v b="${wall[$2]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '\n%-18s %10s %10s %12s\n' "step" "wall s" "peak MiB" "archive MiB"
row() { printf '%-18s %10s %10s %12s\n' "$1" "${wall[$2]}" "$(mib "${rss[$2]}")" "$3"; }
row "qba create -j 1" qba_create_1 "$(mib $(($(size "$out/a1.qba") / 1024)))"
row "qba create -j $jobs" qba_create_n "$(mib $(($(size "$out/a.qba") / 1024)))"
row "zip -9 -r" zip_create "$(mib $(($(size "$out/a.zip") / 1024)))"
row "tar -czf (gzip -9)" tar_create "$(mib $(($(size "$out/a.tgz") / 1024)))"
row "qba extract -j 1" qba_extract_1 ""
row "qba extract -j $jobs" qba_extract_n ""
row "unzip" zip_extract ""
row "tar -xzf" tar_extract ""
echo
echo "qba create -j $jobs / zip -9 -r:  $(ratio qba_create_n zip_create) (goal: at most 0.60)"
echo "qba extract -j $jobs / unzip:     $(ratio qba_extract_n zip_extract) (goal: at most 0.45)"
echo "from -j 1 to -j $jobs: create $(ratio qba_create_1 qba_create_n) times as fast, extract $(ratio qba_extract_1 qba_extract_n) times"
echo "load average before: $load_before; after: $load_after"
rm -rf "$out/x-qba1" "$out/x-qba" "$out/x-zip" "$out/x-tar"
