#!/usr/bin/env bash
# Counts, under valgrind's cachegrind (simulated caches and branch
# predictor: repeatable, unlike the timings on a shared machine), what the
# codecs cost per byte of original data, beside compress:
#   squeeze      squeeze_file with the accelerator block (the worker's default)
#   squeeze-fb   squeeze_file with MOX_ACCEL=0 (the slot tables alone)
#   Z12, Z14     compress -b 12 / -b 14 -c
#   unsqueeze    unsqueeze_file of squeeze's body
#   dZ           compress -d -c of Z12's output
# Columns: instructions, mispredicted branches, first-level data cache
# misses and last-level misses, each per byte of the original. The first
# MB megabytes (default 8) of each corpus of scripts/make_corpus.sh.
#
#   bench/counts.sh [BUILD_DIR]     (default build/release; MB=8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$(cd "$build/bin" && pwd)
for p in squeeze_file unsqueeze_file; do
    [ -x "$bin/$p" ] || { echo "missing $bin/$p (cmake --workflow --preset release)" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
command -v compress >/dev/null || { echo "compress (ncompress) is needed" >&2; exit 1; }
[ -f bench/corpus/text.bin ] || bash scripts/make_corpus.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mb=${MB:-8}

# count NAME SIZE COMMAND...: one row from cachegrind's totals.
count() {
    local name=$1 size=$2
    shift 2
    valgrind --tool=cachegrind --cache-sim=yes --branch-sim=yes \
        --cachegrind-out-file=/dev/null "$@" 2>"$work/cg.log" >/dev/null
    awk -v name="$name" -v size="$size" '
        function num(s) { gsub(/,/, "", s); return s + 0 }
        / I +refs:/        { ir = num($4) }
        / D1 +misses:/     { d1 = num($4) }
        / LLd +misses:/    { ll = num($4) }
        / Mispredicts:/    { bm = num($3) }
        END { printf "%-11s %10.2f %10.3f %10.3f %10.4f\n", name, ir / size, bm / size,
                     d1 / size, ll / size }' "$work/cg.log"
}

for name in text binary; do
    head -c $((mb * 1048576)) "bench/corpus/$name.bin" >"$work/in"
    size=$(stat -c %s "$work/in")
    "$bin/squeeze_file" "$work/in" "$work/sq"
    compress -b 12 -c "$work/in" >"$work/in.Z"
    echo "$name, first $mb MB: per byte of original"
    printf '%-11s %10s %10s %10s %10s\n' "" instr br_miss D1_miss LL_miss
    count squeeze "$size" "$bin/squeeze_file" "$work/in" "$work/out"
    MOX_ACCEL=0 count squeeze-fb "$size" "$bin/squeeze_file" "$work/in" "$work/out"
    count Z12 "$size" compress -b 12 -c "$work/in"
    count Z14 "$size" compress -b 14 -c "$work/in"
    count unsqueeze "$size" "$bin/unsqueeze_file" "$work/sq" "$work/out"
    count dZ "$size" compress -d -c "$work/in.Z"
done
