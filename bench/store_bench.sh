#!/usr/bin/env bash
# Stores one large file with `mox add --store` and copies the same file with
# cp, side by side, and prints both throughputs and their ratio.
#
# Usage: bench/store_bench.sh [BUILD_DIR] [SIZE_MB] [RUNS]
#   BUILD_DIR  build tree with bin/mox, bin/mox1 (default: build/release)
#   SIZE_MB    size of the file (default 256)
#   RUNS       timed runs of each, the best one counts (default 5)
# The work directory is made under ${TMPDIR:-/tmp}; the page cache is warmed
# first so that both sides read from memory. dd with the stored copy's chunk
# size (63 KB, the largest transfer buffer) is shown for reference.
set -euo pipefail

build=${1:-build/release}
size_mb=${2:-256}
runs=${3:-5}
mox="$build/bin/mox"
[[ -x $mox ]] || { echo "no $mox: build first (cmake --preset release)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-store-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$work/src/BIG.DAT"
cat "$work/src/BIG.DAT" > /dev/null

now() { date +%s.%N; }
best_cp=""
best_mox=""
best_dd=""
for ((i = 0; i < runs; i++)); do
    # Each side starts with the dirty pages of the one before written back,
    # so that neither pays for the other's writeback.
    rm -f "$work/copy.dat" "$work/TEST.MOX"
    sync
    t0=$(now)
    cp --reflink=never "$work/src/BIG.DAT" "$work/copy.dat"
    t1=$(now)
    rm -f "$work/copy.dat"
    sync
    t1b=$(now)
    "$mox" add --store -C "$work/src" "$work/TEST.MOX" BIG.DAT > /dev/null
    t2=$(now)
    sync
    t3=$(now)
    dd if="$work/src/BIG.DAT" of="$work/copy.dat" bs=64512 status=none
    t4=$(now)
    cp_s=$(echo "$t1 - $t0" | bc -l)
    mox_s=$(echo "$t2 - $t1b" | bc -l)
    dd_s=$(echo "$t4 - $t3" | bc -l)
    if [[ -z $best_dd ]] || (( $(echo "$dd_s < $best_dd" | bc -l) )); then best_dd=$dd_s; fi
    if [[ -z $best_cp ]] || (( $(echo "$cp_s < $best_cp" | bc -l) )); then best_cp=$cp_s; fi
    if [[ -z $best_mox ]] || (( $(echo "$mox_s < $best_mox" | bc -l) )); then best_mox=$mox_s; fi
done

expected=$((size_mb * 1024 * 1024 + 33))
actual=$(stat -c %s "$work/TEST.MOX")
[[ $actual -ge $expected ]] || { echo "archive is $actual bytes, expected at least $expected" >&2; exit 1; }

cp_mbs=$(echo "$size_mb / $best_cp" | bc -l)
mox_mbs=$(echo "$size_mb / $best_mox" | bc -l)
dd_mbs=$(echo "$size_mb / $best_dd" | bc -l)
ratio=$(echo "$mox_mbs / $cp_mbs" | bc -l)
printf 'file            %d MB, best of %d runs\n' "$size_mb" "$runs"
printf 'cp              %8.3f s  %8.1f MB/s\n' "$best_cp" "$cp_mbs"
printf 'mox add --store %8.3f s  %8.1f MB/s\n' "$best_mox" "$mox_mbs"
printf 'dd bs=64512     %8.3f s  %8.1f MB/s  (the chunk size of a stored copy)\n' "$best_dd" "$dd_mbs"
printf 'ratio           %8.2f of cp (target 0.80)\n' "$ratio"
