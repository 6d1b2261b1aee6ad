#!/usr/bin/env bash
# Times the add worker squeezing, whole processes through `mox add --squeeze`
# into a new archive, side by side in one run with `compress -b 12 -c` and
# `compress -b 14 -c` (the code widths of the squeezed stream) writing a new
# file, on each corpus of scripts/make_corpus.sh. With FALLBACK=1 (default)
# also `mox add --squeeze` with MOX_ACCEL=0, the dictionary lookup
# of the tables alone. Every archive is extracted once and compared with its
# original. Prints the best wall time of RUNS rounds (default 7), MB/s of
# original data, the ratios, and the packed sizes.
#
#   bench/add_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
source bench/race.sh
whole_process_setup "$build"
runs=${RUNS:-7}
fallback=${FALLBACK:-1}

add_into() { # archive [env...]
    local archive=$1
    shift
    (cd "$work/src" && env "$@" "$bin/mox" add --squeeze "$archive" CORPUS.BIN </dev/null >/dev/null)
}

printf '%-7s %6s | %8s %8s %8s %8s | %7s %7s %7s | %9s %9s %9s\n' corpus MB mox_MB/s \
    fb_MB/s Z12_MB/s Z14_MB/s mox/Z12 mox/Z14 fb/Z12 packed Z12 Z14
for name in text binary random; do
    f=$corpus/$name.bin
    [ -f "$f" ] || continue
    rm -rf "$work/src" "$work/out"
    mkdir -p "$work/src" "$work/out"
    cp "$f" "$work/src/CORPUS.BIN"
    cat "$work/src/CORPUS.BIN" >/dev/null
    size=$(stat -c %s "$f")
    best=()
    for _ in $(seq "$runs"); do
        race mox 'rm -f "$work/A.MOX"' add_into "$work/A.MOX"
        if [ "$fallback" = 1 ]; then
            race fb 'rm -f "$work/F.MOX"' add_into "$work/F.MOX" MOX_ACCEL=0
        fi
        race z12 'rm -f "$work/c12.Z"' sh -c "compress -b 12 -c '$f' > '$work/c12.Z'"
        race z14 'rm -f "$work/c14.Z"' sh -c "compress -b 14 -c '$f' > '$work/c14.Z'"
    done
    (cd "$work/out" && "$bin/mox" extract "$work/A.MOX" </dev/null >/dev/null)
    cmp -s "$f" "$work/out/CORPUS.BIN" || { echo "$name: extract differs" >&2; exit 1; }
    if [ "$fallback" = 1 ]; then
        cmp -s "$work/A.MOX" "$work/F.MOX" || { echo "$name: the two lookups differ" >&2; exit 1; }
    fi
    t_mox=${best[mox]} t_z12=${best[z12]} t_z14=${best[z14]} t_fb=${best[fb]:-0}
    fb_mbps=- fb_ratio=-
    if [ "$fallback" = 1 ]; then
        fb_mbps=$(mbps "$size" "$t_fb")
        fb_ratio=$(ratio "$t_z12" "$t_fb")
    fi
    printf '%-7s %6.1f | %8s %8s %8s %8s | %7s %7s %7s | %9s %9s %9s\n' "$name" \
        "$(echo "$size / 1048576" | bc -l)" "$(mbps "$size" "$t_mox")" "$fb_mbps" \
        "$(mbps "$size" "$t_z12")" "$(mbps "$size" "$t_z14")" "$(ratio "$t_z12" "$t_mox")" \
        "$(ratio "$t_z14" "$t_mox")" "$fb_ratio" "$(stat -c %s "$work/A.MOX")" \
        "$(stat -c %s "$work/c12.Z")" "$(stat -c %s "$work/c14.Z")"
done
echo "mox/Z12, mox/Z14, fb/Z12: the speed of mox add --squeeze (fb: MOX_ACCEL=0) as a"
echo "multiple of compress's (whole processes); packed: the archive's size in bytes."
echo "Goals: mox/Z12 1.0 (text) and 0.9 (binary), mox/Z14 1.3, fb/Z12 0.5."
