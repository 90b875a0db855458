#!/usr/bin/env bash
# Setup archive benchmark: qba create/extract with one thread and with JOBS
# threads against zip -9/unzip and tar czf/xzf (gzip -9), on two generated
# corpora: CORPUS_MB of mostly small and a few large files, and SMALL_FILES
# files of 4 to 40 KB, where the work per file outweighs the bytes.
#
#   bench/archive/run.sh [WORKDIR]      (default: build/bench-archive)
#   CORPUS_MB=300     size of the first corpus (0 leaves it out)
#   SMALL_FILES=5000  files of the second corpus (0 leaves it out)
#   JOBS=N            threads of the second qba runs (default: nproc)
#   RUNS=5            alternating runs of each extraction (medians)
#   CREATE_RUNS=1     alternating runs of each creation (medians)
#   QBA=path          the qba to measure (default: build/release/bin/qba)
#
# Use a release build: cmake --preset release && cmake --build build/release --target qba
# Prints the median wall time and peak resident memory (/usr/bin/time -v) of
# each step, qba's time against zip and unzip, the scaling from one thread to
# JOBS, and the machine's load before and after. Run it without nice: the
# figures are about the tools, not about what else the machine does.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/bench-archive}
corpus_mb=${CORPUS_MB:-300}
small_files=${SMALL_FILES:-5000}
jobs=${JOBS:-$(nproc)}
runs=${RUNS:-5}
create_runs=${CREATE_RUNS:-1}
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

# measure NAME COMMAND...: runs in the corpus's parent folder and appends the
# wall seconds and peak RSS in KiB to NAME's lists.
declare -A wall rss
measure() {
  local name=$1
  shift
  local log="$out/$name.time" t0 t1
  # The wall time to the millisecond (time -v gives hundredths).
  t0=$(date +%s%N)
  (cd "$work" && /usr/bin/time -v -o "$log" "$@" >/dev/null)
  t1=$(date +%s%N)
  wall[$name]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') "
  rss[$name]+="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log") "
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
med() { echo "${wall[$1]}" | median; }
size() { stat -c %s "$1"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$(med "$1")" -v b="$(med "$2")" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
row() { printf '%-18s %10s %10s %12s\n' "$1" "$(med "$2")" "$(mib "$(echo "${rss[$2]}" | median)")" "$3"; }
file_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

# bench NAME GENERATOR-ARGUMENTS...: the whole comparison on one corpus.
bench() {
  local name=$1
  shift
  local corpus="$work/$name"
  if [[ ! -d $corpus ]]; then
    echo "generating the corpus $name"
    python3 "$root/bench/archive/gen_corpus.py" "$@"
    mv "$corpus.tmp" "$corpus"
  fi
  local files bytes
  files=$(find "$corpus" -type f | wc -l)
  bytes=$(file_bytes "$corpus")
  echo
  echo "== $name: $files files, $((bytes / 1048576)) MiB; qba: $qba; JOBS=$jobs; runs: $create_runs create, $runs extract"
  out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  wall=()
  rss=()
  local load_before load_after
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  # Warm the page cache so that every tool reads the corpus from memory.
  tar -cf - -C "$work" "$name" >/dev/null
  for _ in $(seq "$create_runs"); do
    rm -f "$out/a1.qba" "$out/a.qba" "$out/a.zip" "$out/a.tgz"
    measure qba_create_1 "$qba" create "$out/a1.qba" "$name" -j 1
    measure qba_create_n "$qba" create "$out/a.qba" "$name" -j "$jobs"
    measure zip_create zip -9 -r -q "$out/a.zip" "$name"
    measure tar_create tar -I "gzip -9" -cf "$out/a.tgz" "$name"
  done
  cmp -s "$out/a1.qba" "$out/a.qba" || { echo "qba -j 1 and -j $jobs wrote different archives" >&2; exit 1; }
  for _ in $(seq "$runs"); do
    rm -rf "$out/x-qba1" "$out/x-qba" "$out/x-zip" "$out/x-tar"
    for dir in x-qba1 x-qba x-zip x-tar; do mkdir -p "$out/$dir"; done
    measure qba_extract_1 "$qba" extract "$out/a.qba" -C "$out/x-qba1" -j 1
    measure qba_extract_n "$qba" extract "$out/a.qba" -C "$out/x-qba" -j "$jobs"
    measure zip_extract unzip -q "$out/a.zip" -d "$out/x-zip"
    measure tar_extract tar -xzf "$out/a.tgz" -C "$out/x-tar"
    # The unpacked trees must hold the corpus (qba stores names in upper case).
    for dir in x-qba1 x-qba; do
      [[ $(find "$out/$dir" -type f | wc -l) -eq $files ]] || { echo "qba extracted a different number of files" >&2; exit 1; }
      [[ $(file_bytes "$out/$dir") -eq $bytes ]] || { echo "qba extracted different bytes" >&2; exit 1; }
    done
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)

  printf '\n%-18s %10s %10s %12s\n' "step (medians)" "wall s" "peak MiB" "archive MiB"
  row "qba create -j 1" qba_create_1 "$(mib $(($(size "$out/a1.qba") / 1024)))"
  row "qba create -j $jobs" qba_create_n "$(mib $(($(size "$out/a.qba") / 1024)))"
  row "zip -9 -r" zip_create "$(mib $(($(size "$out/a.zip") / 1024)))"
  row "tar -czf (gzip -9)" tar_create "$(mib $(($(size "$out/a.tgz") / 1024)))"
  row "qba extract -j 1" qba_extract_1 ""
  row "qba extract -j $jobs" qba_extract_n ""
  row "unzip" zip_extract ""
  row "tar -xzf" tar_extract ""
  echo "extraction runs (s): qba -j $jobs: ${wall[qba_extract_n]}; unzip: ${wall[zip_extract]}"
  echo
  echo "qba create -j $jobs / zip -9 -r:  $(ratio qba_create_n zip_create) (goal: at most 0.60)"
  echo "qba extract -j $jobs / unzip:     $(ratio qba_extract_n zip_extract) (goal: at most 0.45)"
  echo "from -j 1 to -j $jobs: create $(ratio qba_create_1 qba_create_n) times as fast, extract $(ratio qba_extract_1 qba_extract_n) times"
  echo "load average before: $load_before; after: $load_after"
  rm -rf "$out/x-qba1" "$out/x-qba" "$out/x-zip" "$out/x-tar"
}

if [[ $corpus_mb -gt 0 ]]; then bench "corpus-$corpus_mb" "$work/corpus-$corpus_mb.tmp" "$corpus_mb"; fi
if [[ $small_files -gt 0 ]]; then bench "small-$small_files" --small "$work/small-$small_files.tmp" "$small_files"; fi
