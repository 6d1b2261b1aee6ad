#!/bin/bash
# The launcher's memory and time in `mox extract` of one archive: whole
# processes, in turn in each round: OLD's and NEW's mox with -j 1 and with
# -j N, each into a folder of its own that is emptied after it. Prints each
# command's median time and peak resident memory (/usr/bin/time %M) with
# their spread, and NEW's times over OLD's, round by round.
#
#   bench/extract_memory.sh OLD_MOX NEW_MOX ARCHIVE [ROUNDS [JOBS [SCRATCH]]]
#
# ROUNDS defaults to 3, JOBS to the cores the process may use; the trees go
# to SCRATCH (default: a new folder in the system's temporary folder), which
# is removed at the end.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_MOX NEW_MOX ARCHIVE [ROUNDS [JOBS [SCRATCH]]]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
archive=$(realpath "$3")
rounds=${4:-3}
jobs=${5:-$(nproc)}
scratch=${6:-$(mktemp -d)}
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
trap 'rm -rf "$scratch"' EXIT
out=$scratch/times

# timed LABEL COMMAND...: one whole process in a fresh folder, its time and
# peak memory noted.
timed() {
    local label=$1
    shift
    rm -rf "$scratch/x"
    mkdir "$scratch/x"
    (cd "$scratch/x" && /usr/bin/time -f "$label %e %M" -a -o "$out" "$@" >/dev/null 2>&1)
}

: >"$out"
for _ in $(seq "$rounds"); do
    timed old-j1 "$old" extract -q -j 1 "$archive"
    timed new-j1 "$new" extract -q -j 1 "$archive"
    timed old-jN "$old" extract -q -j "$jobs" "$archive"
    timed new-jN "$new" extract -q -j "$jobs" "$archive"
done
rm -rf "$scratch/x"
echo "archive $archive, $rounds rounds, -j $jobs for jN; $(uptime | sed 's/.*load/load/')"
python3 - "$out" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, secs, kb = line.split()
    rows.setdefault(label, []).append((float(secs), int(kb)))
def spread(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
for label in ("old-j1", "new-j1", "old-jN", "new-jN"):
    t = [s for s, _ in rows[label]]
    m = [k / 1024 for _, k in rows[label]]
    print("%-7s %s s  peak %s MiB" % (label, spread(t), spread(m)))
for j in ("j1", "jN"):
    r = [a / b for (a, _), (b, _) in zip(rows["new-" + j], rows["old-" + j])]
    print("new-%s / old-%s: %s" % (j, j, spread(r)))
PY
