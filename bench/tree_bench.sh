#!/usr/bin/env bash
# Times mox on whole trees against tar with compress, whole processes, the
# commands in turn in every round (so that the machine's slow and fast
# spells fall on all of them alike), on trees written by bench/make_tree.py:
#
#   folders of 10   FILES files (default 50,000), 10 to a folder
#   one folder      the same number of files in one folder
#   kernel-like     KFILES files (default 78,000), 15 to a folder
#
# For each tree and round: `mox add -r --dos-names --map -j 1` into a new
# archive, the same on every core the process may use (`-j` left at its
# default; standard input is no terminal, so the workers go side by side),
# each against `tar cf - | compress -b 12`, and `mox extract --map` of it into a
# new folder against `compress -d | tar xf -`. Prints for each the median
# time per file of each program and the median of the rounds' ratios
# mox / peer with their lowest and highest (the all-cores add also against
# -j 1, whose archive it must equal byte for byte: checked once); the per-file ratio of the
# folders of 10 to the one folder; and the peak memory (maximum resident
# set) of mox add and extract. Every extracted tree is compared with its
# source once.
#
#   bench/tree_bench.sh [BUILD_DIR]     (default build/release)
#   ROUNDS=5 FILES=50000 KFILES=78000 TREES="f10 f1 kernel" WORK=DIR
#
# WORK (default: a fresh folder in /dev/shm when there is one, else in
# $TMPDIR) holds the trees and archives, and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$(cd "$build/bin" && pwd)
for p in mox mox1 mox2; do
    [ -x "$bin/$p" ] || { echo "missing $bin/$p (cmake --workflow --preset release)" >&2; exit 1; }
done
command -v compress >/dev/null || { echo "compress (ncompress) is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time (GNU time) is needed" >&2; exit 1; }
rounds=${ROUNDS:-5}
files=${FILES:-50000}
kfiles=${KFILES:-78000}
trees=${TREES:-f10 f1 kernel}
base=${WORK:-}
if [ -z "$base" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=$(mktemp -d /dev/shm/mox-tree-XXXXXX)
    else base=$(mktemp -d); fi
fi
trap 'rm -rf "$base"' EXIT
gen=$(pwd)/bench/make_tree.py

declare -A count
for t in $trees; do
    case $t in
        f10) python3 "$gen" "$base/$t/src" "$files" 10; count[$t]=$files ;;
        f1) python3 "$gen" "$base/$t/src" "$files" "$files"; count[$t]=$files ;;
        kernel) python3 "$gen" "$base/$t/src" "$kfiles" 15; count[$t]=$kfiles ;;
        *) echo "unknown tree $t" >&2; exit 1 ;;
    esac
done

# now: seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }
# timed KEY COMMAND...: runs COMMAND, appends its wall time to $base/KEY.times.
timed() {
    local key=$1 s e
    shift
    s=$(now)
    "$@"
    e=$(now)
    echo "$e - $s" | bc -l >>"$base/$key.times"
}

mox_add() { (cd "$1" && "$bin/mox" add --batch -q -r --dos-names --map A.map -j 1 A.MOX src </dev/null >/dev/null); }
mox_addj() { (cd "$1" && "$bin/mox" add --batch -q -r --dos-names --map J.map J.MOX src </dev/null >/dev/null); }
tar_add() { (cd "$1" && tar cf - src | compress -b 12 >A.tar.Z); }
mox_extract() { "$bin/mox" extract --batch -q --map "$1/A.map" -C "$1/out" "$1/A.MOX" >/dev/null; }
tar_extract() { mkdir -p "$1/tout" && compress -dc <"$1/A.tar.Z" | (cd "$1/tout" && tar xf -); }

for r in $(seq "$rounds"); do
    for t in $trees; do
        d=$base/$t
        rm -f "$d/A.MOX" "$d/A.map" "$d/A.tar.Z" "$d/J.MOX" "$d/J.map"
        timed "$t.mox_add" mox_add "$d"
        timed "$t.tar_add" tar_add "$d"
        timed "$t.mox_addj" mox_addj "$d"
        rm -rf "$d/out" "$d/tout"
        timed "$t.mox_extract" mox_extract "$d"
        timed "$t.tar_extract" tar_extract "$d"
        if [ "$r" = 1 ]; then
            diff -r "$d/src" "$d/out/src" >/dev/null || { echo "$t: extracted tree differs" >&2; exit 1; }
            # The tree index entry is dated when written: its 4 date and time
            # bytes may differ, nothing else.
            [ "$(cmp -l "$d/A.MOX" "$d/J.MOX" | wc -l)" -le 4 ] || { echo "$t: -j archives differ" >&2; exit 1; }
        fi
    done
done

# Peak memory of one more add and extract of each tree.
for t in $trees; do
    d=$base/$t
    rm -f "$d/A.MOX" "$d/A.map"
    /usr/bin/time -f %M -o "$base/$t.add_rss" bash -c "$(declare -f mox_add); bin='$bin'; mox_add '$d'"
    rm -rf "$d/out"
    /usr/bin/time -f %M -o "$base/$t.extract_rss" "$bin/mox" extract --batch -q --map "$d/A.map" -C "$d/out" "$d/A.MOX" >/dev/null
done

python3 - "$base" "$rounds" "$trees" "${count[@]}" <<'PY'
import statistics, sys
base, rounds, trees = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
counts = dict(zip(trees, map(int, sys.argv[4:])))
def times(key):
    return [float(x) for x in open(f"{base}/{key}.times").read().split()]
def spread(values):
    return f"{statistics.median(values):.2f}x ({min(values):.2f}-{max(values):.2f})"
print(f"{rounds} rounds; time per file in microseconds (median), ratio mox / peer (median, lowest-highest)")
print(f"{'tree':8} {'files':>6} | {'add':>5} {'tar|Z':>5} {'ratio':>18} | {'extract':>7} {'Z|tar':>5} {'ratio':>18} | {'add MiB':>7} {'extr MiB':>8}")
for t in trees:
    n = counts[t]
    row = [f"{t:8} {n:6d}"]
    for op, peer in (("add", "tar_add"), ("extract", "tar_extract")):
        m, p = times(f"{t}.mox_{op}"), times(f"{t}.{peer}")
        ratios = [a / b for a, b in zip(m, p)]
        w = 5 if op == "add" else 7
        row.append(f"{statistics.median(m) / n * 1e6:{w}.0f} {statistics.median(p) / n * 1e6:5.0f} {spread(ratios):>18}")
    add_rss = int(open(f"{base}/{t}.add_rss").read().split()[-1]) / 1024
    ext_rss = int(open(f"{base}/{t}.extract_rss").read().split()[-1]) / 1024
    row.append(f"{add_rss:7.1f} {ext_rss:8.1f}")
    print(" | ".join(row))
print(f"all cores ({__import__('os').cpu_count()} on the machine, the affinity mask's count used), add -r:")
for t in trees:
    j, one, peer = times(f"{t}.mox_addj"), times(f"{t}.mox_add"), times(f"{t}.tar_add")
    print(f"  {t:8} {statistics.median(j) / counts[t] * 1e6:5.0f} us/file, vs tar|Z {spread([a / b for a, b in zip(j, peer)])}, vs -j 1 {spread([a / b for a, b in zip(j, one)])}")
if "f10" in trees and "f1" in trees:
    a, b = times("f10.mox_add"), times("f1.mox_add")
    ratios = [x / y for x, y in zip(a, b)]
    print(f"add per file, folders of 10 vs one folder: {spread(ratios)}")
    a, b = times("f10.mox_extract"), times("f1.mox_extract")
    ratios = [x / y for x, y in zip(a, b)]
    print(f"extract per file, folders of 10 vs one folder: {spread(ratios)}")
PY
