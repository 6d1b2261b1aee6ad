#!/usr/bin/env bash
# Times, side by side in one run, MOX squeezing and unsqueezing (the whole
# bench programs squeeze_file and unsqueeze_file, through the real arena,
# source and sink) against `compress -b 12 -c`, `compress -d -c`, `gzip -1`
# and `gzip -d`, on the corpora of scripts/make_corpus.sh. Prints throughput
# in MB/s of original data, MOX's speed as a multiple of each tool's, and the
# compression ratios; checks every round trip.
#
#   scripts/bench_codec.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/bin
corpus=bench/corpus
for p in "$bin/squeeze_file" "$bin/unsqueeze_file"; do
    [ -x "$p" ] || { echo "missing $p (cmake --workflow --preset release)" >&2; exit 1; }
done
[ -f "$corpus/text.bin" ] || bash scripts/make_corpus.sh >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

source bench/race.sh
pct() { echo "scale=1; 100 * $1 / $2" | bc -l; }

printf '%-7s %8s | %8s %8s %8s %8s | %8s %8s %8s %8s %8s | %7s %7s | %6s %6s %6s\n' \
    corpus MB sq_MB/s Z12_MB/s gz1_MB/s sq/Z12 unsq_MB/s dZ_MB/s dZf_MB/s unsq/dZ unsq/dZf \
    sq/gz1 unsq/dgz 'sq%' 'Z12%' 'gz1%'
for name in text binary random; do
    f=$corpus/$name.bin
    [ -f "$f" ] || continue
    size=$(stat -c %s "$f")
    best=()
    # One run of each command per round, so that the machine's slow and
    # fast spells fall on all of them alike; each keeps its best time.
    for _ in $(seq "$runs"); do
        race sq : "$bin/squeeze_file" "$f" "$work/$name.sq"
        race z : sh -c "compress -b 12 -c '$f' > '$work/$name.Z'"
        race gz : sh -c "gzip -1 -c '$f' > '$work/$name.gz'"
        # Both decoders write a new file; the old one goes untimed.
        race unsq 'rm -f "$work/$name.out"' "$bin/unsqueeze_file" "$work/$name.sq" "$work/$name.out"
        race dz : sh -c "compress -d -c '$work/$name.Z' > /dev/null"
        race dzf 'rm -f "$work/$name.dz"' sh -c "compress -d -c '$work/$name.Z' > '$work/$name.dz'"
        race dgz : sh -c "gzip -d -c '$work/$name.gz' > /dev/null"
    done
    cmp -s "$f" "$work/$name.out" || { echo "round trip of $name differs" >&2; exit 1; }
    t_sq=${best[sq]} t_z=${best[z]} t_gz=${best[gz]} t_unsq=${best[unsq]}
    t_dz=${best[dz]} t_dzf=${best[dzf]} t_dgz=${best[dgz]}
    s_sq=$(stat -c %s "$work/$name.sq")
    s_z=$(stat -c %s "$work/$name.Z")
    s_gz=$(stat -c %s "$work/$name.gz")
    printf '%-7s %8.1f | %8s %8s %8s %8s | %8s %8s %8s %8s %8s | %7s %7s | %6s %6s %6s\n' \
        "$name" "$(echo "$size / 1048576" | bc -l)" \
        "$(mbps "$size" "$t_sq")" "$(mbps "$size" "$t_z")" "$(mbps "$size" "$t_gz")" \
        "$(ratio "$t_z" "$t_sq")" \
        "$(mbps "$size" "$t_unsq")" "$(mbps "$size" "$t_dz")" "$(mbps "$size" "$t_dzf")" \
        "$(ratio "$t_dz" "$t_unsq")" "$(ratio "$t_dzf" "$t_unsq")" \
        "$(ratio "$t_gz" "$t_sq")" "$(ratio "$t_dgz" "$t_unsq")" \
        "$(pct "$s_sq" "$size")" "$(pct "$s_z" "$size")" "$(pct "$s_gz" "$size")"
done
echo "sq/Z12 and unsq/dZ: MOX speed as a multiple of compress (the programs alone; the goals are"
echo "those of bench/add_bench.sh and bench/extract_bench.sh, whole processes); dZ writes"
echo "to /dev/null, dZf to a new file as unsqueeze_file does;"
echo "sq% Z12% gz1%: packed size as a percentage of the original."
