#!/usr/bin/env bash
# Times `mox add -q --move` of a folder of small files (every fourth one long
# enough to be squeezed), whole processes, two builds in turn in every round
# (so that the machine's slow and fast spells fall on both alike). Prints
# each round's times, the median of each build and of the rounds' ratios
# B / A, and checks once that both builds write the same archive bytes for
# the same tree with fixed times (cmp).
#
#   bench/move_bench.sh BUILD_A [BUILD_B]     (B default build/release)
#   ROUNDS=5 FILES=1000 WORK=DIR
#
# WORK (default: a fresh folder in $TMPDIR, else /tmp; a disk, since a move
# syncs) holds the trees and archives, and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
a=$(cd "${1:?usage: bench/move_bench.sh BUILD_A [BUILD_B]}/bin" && pwd)
b=$(cd "${2:-build/release}/bin" && pwd)
rounds=${ROUNDS:-5}
files=${FILES:-1000}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/mox-move-bench.XXXXXX")}
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree"
for i in $(seq 1 "$files"); do
    n=$(printf 'F%04d.TXT' "$i")
    if ((i % 4 == 0)); then
        head -c $((300 + i)) < <(yes "line $i of some text") >"$work/tree/$n"
    else
        printf 'small %d\n' "$i" >"$work/tree/$n"
    fi
done
touch -d '2020-05-06 07:08:09' "$work/tree"/*

# One add --move of a fresh copy of the tree with the build in $1; prints ms.
run() {
    rm -rf "$work/run"
    cp -a "$work/tree" "$work/run"
    sync
    local s e
    s=$(date +%s%N)
    (cd "$work/run" && MOX_WORKER_DIR="$1" "$1/mox" add -q --move T.ARK >/dev/null)
    e=$(date +%s%N)
    echo $(((e - s) / 1000000))
}

run "$a" >/dev/null
cp "$work/run/T.ARK" "$work/A.ARK"
run "$b" >/dev/null
if cmp -s "$work/A.ARK" "$work/run/T.ARK"; then
    echo "archives identical ($(stat -c %s "$work/A.ARK") bytes)"
else
    echo "archives DIFFER" >&2
    exit 1
fi

ta=() tb=() ratios=()
for r in $(seq 1 "$rounds"); do
    x=$(run "$a")
    y=$(run "$b")
    ta+=("$x") tb+=("$y")
    ratios+=("$(awk -v x="$x" -v y="$y" 'BEGIN { printf "%.2f", y / x }')")
    echo "round $r: A $x ms, B $y ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median: A $(median "${ta[@]}") ms, B $(median "${tb[@]}") ms, B/A $(median "${ratios[@]}")" \
    "(lowest $(printf '%s\n' "${ratios[@]}" | sort -n | head -1)," \
    "highest $(printf '%s\n' "${ratios[@]}" | sort -n | tail -1))"
