# Sourced by the benchmarks that time an OLD and a NEW mox in turn on one
# input (add_memory.sh, extract_memory.sh): their arguments and scratch
# folder, and the summary of the times file that their `timed` steps fill.
#
#   old_new_args USAGE "$@"   OLD_MOX NEW_MOX INPUT [ROUNDS [JOBS [SCRATCH]]]
#     sets old, new, input (all made absolute), rounds (default 3), jobs
#     (default: the cores the process may use), scratch (default: a new
#     folder in the system's temporary folder, removed at the end) and out,
#     the times file in it, emptied.
#   old_new_summary LABELS RATIOS
#     prints each label's median time and peak memory with their spread,
#     then each ratio "A/B" of the two labels' times, round by round.

old_new_args() {
    local usage=$1
    shift
    [ $# -ge 3 ] || { echo "usage: $0 $usage" >&2; exit 2; }
    old=$(realpath "$1")
    new=$(realpath "$2")
    input=$(realpath "$3")
    rounds=${4:-3}
    jobs=${5:-$(nproc)}
    scratch=${6:-$(mktemp -d)}
    mkdir -p "$scratch"
    scratch=$(realpath "$scratch")
    trap 'rm -rf "$scratch"' EXIT
    out=$scratch/times
    : >"$out"
}

old_new_summary() {
    python3 - "$out" "$1" "$2" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, secs, kb = line.split()
    rows.setdefault(label, []).append((float(secs), int(kb)))
def spread(v):
    return "%.2f (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
for label in sys.argv[2].split():
    t = [s for s, _ in rows[label]]
    m = [k / 1024 for _, k in rows[label]]
    print("%-7s %s s  peak %s MiB" % (label, spread(t), spread(m)))
for ratio in sys.argv[3].split():
    a, b = ratio.split("/")
    r = [x / y for (x, _), (y, _) in zip(rows[a], rows[b])]
    print("%s / %s: %s" % (a, b, spread(r)))
PY
}
