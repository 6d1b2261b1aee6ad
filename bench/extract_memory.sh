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
. "$(dirname "$0")/old_new.sh"
old_new_args "OLD_MOX NEW_MOX ARCHIVE [ROUNDS [JOBS [SCRATCH]]]" "$@"
archive=$input

# timed LABEL COMMAND...: one whole process in a fresh folder, its time and
# peak memory noted.
timed() {
    local label=$1
    shift
    rm -rf "$scratch/x"
    mkdir "$scratch/x"
    (cd "$scratch/x" && /usr/bin/time -f "$label %e %M" -a -o "$out" "$@" >/dev/null 2>&1)
}

for _ in $(seq "$rounds"); do
    timed old-j1 "$old" extract -q -j 1 "$archive"
    timed new-j1 "$new" extract -q -j 1 "$archive"
    timed old-jN "$old" extract -q -j "$jobs" "$archive"
    timed new-jN "$new" extract -q -j "$jobs" "$archive"
done
rm -rf "$scratch/x"
echo "archive $archive, $rounds rounds, -j $jobs for jN; $(uptime | sed 's/.*load/load/')"
old_new_summary "old-j1 new-j1 old-jN new-jN" "new-j1/old-j1 new-jN/old-jN"
