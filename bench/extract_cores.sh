#!/usr/bin/env bash
# Extract of a tree on every core: `mox extract -j 1`, `mox extract` (its
# default -j, every core the process may use) and `compress -d | tar xf -`,
# each of the same tree into a new folder, whole processes, the three in
# turn in every round (so that the machine's slow and fast spells fall on
# all of them alike). Prints each one's median time, and the median of the
# rounds' ratios with the lowest and highest.
#
#   bench/extract_cores.sh TREE
#   ROUNDS=3 BUILD=build/release WORK=DIR
#
# TREE (only read) is archived with `mox add -r` and put in a .tar.Z with
# `tar cf - | compress -b 12`, both of it as named; WORK (default: a new
# folder in /dev/shm) holds them and the copies, and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:?usage: bench/extract_cores.sh TREE}
bin=$(cd "${BUILD:-build/release}/bin" && pwd)
rounds=${ROUNDS:-3}
work=${WORK:-$(mktemp -d /dev/shm/extract-cores-XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
command -v compress >/dev/null || { echo "compress is missing (package ncompress)" >&2; exit 2; }

"$bin/mox" add -q -r "$work/T.ARK" "$tree" </dev/null >/dev/null
tar cf - "$tree" 2>/dev/null | compress -b 12 >"$work/T.tar.Z"

now() { date +%s.%N; }
timed() { # name command...
    local start end
    rm -rf "$work/out"
    sync
    start=$(now)
    "${@:2}"
    end=$(now)
    echo "$1 $(echo "$end - $start" | bc)" >>"$work/times"
}
one() { "$bin/mox" extract --batch -q -j 1 -C "$work/out" "$work/T.ARK" </dev/null >/dev/null; }
all() { "$bin/mox" extract --batch -q -C "$work/out" "$work/T.ARK" </dev/null >/dev/null; }
untar() { mkdir -p "$work/out" && compress -dc <"$work/T.tar.Z" | (cd "$work/out" && tar xf -); }
for r in $(seq "$rounds"); do
    timed one one
    timed all all
    timed untar untar
done

python3 - "$work/times" "$rounds" "$(nproc)" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    name, t = line.split()
    times.setdefault(name, []).append(float(t))
def spread(values):
    return f"{statistics.median(values):.2f}x ({min(values):.2f}-{max(values):.2f})"
print(f"{sys.argv[2]} rounds, {sys.argv[3]} cores; median seconds, ratio (median of the rounds, lowest-highest)")
for name, label in (("one", "mox extract -j 1"), ("all", "mox extract (every core)"), ("untar", "compress -d | tar xf -")):
    print(f"  {label:28} {statistics.median(times[name]):6.2f} s")
print(f"  -j 1 / untar:       {spread([a / b for a, b in zip(times['one'], times['untar'])])}")
print(f"  every core / untar: {spread([a / b for a, b in zip(times['all'], times['untar'])])}")
print(f"  every core / -j 1:  {spread([a / b for a, b in zip(times['all'], times['one'])])}")
PY
