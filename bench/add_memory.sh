#!/bin/bash
# The launcher's memory and one-core time in `mox add -r`: whole processes,
# in turn in each round, on one tree: OLD's and NEW's mox with -j 1 and with
# -j N, and `tar cf - . | compress -b 12`. Prints each command's median
# time and peak resident memory (/usr/bin/time %M) with their spread, and
# the ratios of the -j 1 times to tar's, round by round.
#
#   bench/add_memory.sh OLD_MOX NEW_MOX TREE [ROUNDS [JOBS [SCRATCH]]]
#
# ROUNDS defaults to 3, JOBS to the cores the process may use; the archives
# go to SCRATCH (default: a new folder in the system's temporary folder),
# which is removed at the end.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_MOX NEW_MOX TREE [ROUNDS [JOBS [SCRATCH]]]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
tree=$(realpath "$3")
rounds=${4:-3}
jobs=${5:-$(nproc)}
scratch=${6:-$(mktemp -d)}
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
trap 'rm -rf "$scratch"' EXIT
out=$scratch/times

# timed LABEL COMMAND...: one whole process, its time and peak memory noted.
timed() {
    local label=$1
    shift
    rm -f "$scratch/a.mox" "$scratch/a.tar.Z"
    (cd "$tree" && /usr/bin/time -f "$label %e %M" -a -o "$out" "$@" >/dev/null 2>&1)
}

: >"$out"
for _ in $(seq "$rounds"); do
    timed old-j1 "$old" add -q -r -j 1 "$scratch/a.mox"
    timed new-j1 "$new" add -q -r -j 1 "$scratch/a.mox"
    timed tar-Z sh -c "tar cf - . | compress -b 12 > '$scratch/a.tar.Z'"
    timed old-jN "$old" add -q -r -j "$jobs" "$scratch/a.mox"
    timed new-jN "$new" add -q -r -j "$jobs" "$scratch/a.mox"
done
echo "tree $tree, $rounds rounds, -j $jobs for jN; $(uptime | sed 's/.*load/load/')"
python3 - "$out" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, secs, kb = line.split()
    rows.setdefault(label, []).append((float(secs), int(kb)))
def spread(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
for label in ("old-j1", "new-j1", "tar-Z", "old-jN", "new-jN"):
    t = [s for s, _ in rows[label]]
    m = [k / 1024 for _, k in rows[label]]
    print("%-7s %s s  peak %s MiB" % (label, spread(t), spread(m)))
for label in ("old-j1", "new-j1", "old-jN", "new-jN"):
    r = [a / b for (a, _), (b, _) in zip(rows[label], rows["tar-Z"])]
    print("%s / tar-Z: %s" % (label, spread(r)))
PY
