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
. "$(dirname "$0")/old_new.sh"
old_new_args "OLD_MOX NEW_MOX TREE [ROUNDS [JOBS [SCRATCH]]]" "$@"
tree=$input

# timed LABEL COMMAND...: one whole process, its time and peak memory noted.
timed() {
    local label=$1
    shift
    rm -f "$scratch/a.mox" "$scratch/a.tar.Z"
    (cd "$tree" && /usr/bin/time -f "$label %e %M" -a -o "$out" "$@" >/dev/null 2>&1)
}

for _ in $(seq "$rounds"); do
    timed old-j1 "$old" add -q -r -j 1 "$scratch/a.mox"
    timed new-j1 "$new" add -q -r -j 1 "$scratch/a.mox"
    timed tar-Z sh -c "tar cf - . | compress -b 12 > '$scratch/a.tar.Z'"
    timed old-jN "$old" add -q -r -j "$jobs" "$scratch/a.mox"
    timed new-jN "$new" add -q -r -j "$jobs" "$scratch/a.mox"
done
echo "tree $tree, $rounds rounds, -j $jobs for jN; $(uptime | sed 's/.*load/load/')"
old_new_summary "old-j1 new-j1 tar-Z old-jN new-jN" "old-j1/tar-Z new-j1/tar-Z old-jN/tar-Z new-jN/tar-Z"
