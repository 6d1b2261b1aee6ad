#!/usr/bin/env bash
# Times the extract worker, whole process through `mox extract`, side by side
# in one run with the standard tools on the same data:
#   stored    a 256 MB stored entry against `cp` of the same file
#             (goal: at least 0.8 of cp's speed);
#   squeezed  each corpus of scripts/make_corpus.sh squeezed by `mox add`,
#             against `compress -d -c` of the same data compressed by
#             `compress -b 12` writing to /dev/null and to a new file (goal:
#             at least 3.8 times compress's speed writing a new file).
# Every extracted file is compared with its original. Prints the best wall
# time of RUNS rounds (default 5), MB/s of original data, and the ratios.
#
#   bench/extract_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
source bench/race.sh
whole_process_setup "$build"
runs=${RUNS:-5}
stored_mb=${STORED_MB:-256}

extract_into() { # archive dir
    (cd "$2" && "$bin/mox" extract "$1" </dev/null >/dev/null)
}

# --- stored ---------------------------------------------------------------
mkdir -p "$work/src" "$work/out" "$work/cp"
head -c $((stored_mb * 1048576)) /dev/urandom >"$work/src/BIG.BIN"
(cd "$work/src" && "$bin/mox" add --store "$work/BIG.MOX" BIG.BIN </dev/null >/dev/null)
size=$(stat -c %s "$work/src/BIG.BIN")
best=()
for _ in $(seq "$runs"); do
    race mox 'rm -f "$work/out/BIG.BIN"' extract_into "$work/BIG.MOX" "$work/out"
    race cp 'rm -f "$work/cp/BIG.BIN"' cp "$work/src/BIG.BIN" "$work/cp/BIG.BIN"
    # The same read and write pattern as the stored copy (one read and one
    # write of 64,512 bytes per chunk), for reference: cp copies inside the
    # kernel.
    race dd 'rm -f "$work/cp/BIG.BIN"' dd if="$work/src/BIG.BIN" of="$work/cp/BIG.BIN" bs=64512 \
        status=none
done
cmp -s "$work/src/BIG.BIN" "$work/out/BIG.BIN" || { echo "stored entry differs" >&2; exit 1; }
t_mox=${best[mox]} t_cp=${best[cp]} t_dd=${best[dd]}
printf '%-9s %8s | %9s %9s | %s\n' kind MB mox_MB/s tool_MB/s 'mox/tool'
mb=$(echo "$size / 1048576" | bc -l)
printf '%-9s %8.1f | %9s %9s | %s (cp; goal 0.80)\n' stored "$mb" \
    "$(mbps "$size" "$t_mox")" "$(mbps "$size" "$t_cp")" "$(ratio "$t_cp" "$t_mox")"
printf '%-9s %8.1f | %9s %9s | %s (dd bs=64512, same pattern)\n' stored "$mb" \
    "$(mbps "$size" "$t_mox")" "$(mbps "$size" "$t_dd")" "$(ratio "$t_dd" "$t_mox")"
rm -rf "$work/src" "$work/out" "$work/cp" "$work/BIG.MOX"

# --- squeezed -------------------------------------------------------------
for name in text binary random; do
    f=$corpus/$name.bin
    [ -f "$f" ] || continue
    mkdir -p "$work/src" "$work/out"
    cp "$f" "$work/src/CORPUS.BIN"
    (cd "$work/src" && "$bin/mox" add "$work/C.MOX" CORPUS.BIN </dev/null >/dev/null)
    compress -b 12 -c "$f" >"$work/c.Z"
    size=$(stat -c %s "$f")
    method=$("$bin/mox" list "$work/C.MOX" | awk '$1 == "CORPUS.BIN" { print $2 }')
    best=()
    for _ in $(seq "$runs"); do
        race mox 'rm -f "$work/out/CORPUS.BIN"' extract_into "$work/C.MOX" "$work/out"
        race dz : sh -c "compress -d -c '$work/c.Z' > /dev/null"
        # The same work as the extract: the data written to a new file.
        race dzf 'rm -f "$work/c.out"' sh -c "compress -d -c '$work/c.Z' > '$work/c.out'"
    done
    cmp -s "$f" "$work/out/CORPUS.BIN" || { echo "$name differs" >&2; exit 1; }
    t_mox=${best[mox]} t_dz=${best[dz]} t_dzf=${best[dzf]}
    printf '%-9s %8.1f | %9s %9s | %s (compress -d to /dev/null; entry %s)\n' "$name" \
        "$(echo "$size / 1048576" | bc -l)" "$(mbps "$size" "$t_mox")" "$(mbps "$size" "$t_dz")" \
        "$(ratio "$t_dz" "$t_mox")" "$method"
    printf '%-9s %8.1f | %9s %9s | %s (compress -d to a new file; goal 3.80)\n' "$name" \
        "$(echo "$size / 1048576" | bc -l)" "$(mbps "$size" "$t_mox")" "$(mbps "$size" "$t_dzf")" \
        "$(ratio "$t_dzf" "$t_mox")"
    rm -rf "$work/src" "$work/out" "$work/C.MOX" "$work/c.Z" "$work/c.out"
done
echo "mox/tool: the speed of mox extract as a multiple of the tool's (whole processes)."
