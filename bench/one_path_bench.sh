#!/bin/bash
# One path out of a tree's archive against unzip of that path out of a zip
# of the same tree (which reads the zip's central directory), whole
# processes, ROUNDS rounds (default 10) with the commands in turn in each:
#   mox       mox extract -q ARCHIVE PATH: the tree index found from the
#             archive's end, then that entry alone
#   scan      the same from a copy with one byte after its end mark, where
#             no index stands at the end: every header scanned, as before
#   compare   mox compare -q of that path against the source tree
#   unzip     unzip -q -o T.zip PATH -d OUT
# Prints each round, then each command's median with its range, and the
# ratios mox/unzip, scan/unzip and compare/unzip: the median of the rounds'
# ratios with their range.
#
#   bench/one_path_bench.sh SOURCE_PARENT NAME PATH [WORK]
# SOURCE_PARENT/NAME is the tree, PATH a file in it (relative to NAME);
# WORK (default: a new folder under TMPDIR) holds T.ARK (mox add -q -r)
# and T.zip (zip -q -r -1), made when missing, and the copies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mox=${MOX:-$here/../build/release/bin/mox}
parent=$1 name=$2 path=$name/$3
work=${4:-$(mktemp -d "${TMPDIR:-/tmp}/mox-onepath-XXXXXX")}
rounds=${ROUNDS:-10}
command -v unzip >/dev/null && command -v zip >/dev/null || { echo "zip and unzip are needed" >&2; exit 1; }
[ -f "$work/T.ARK" ] || (cd "$parent" && "$mox" add --batch -q "$work/T.ARK" -r "$name" </dev/null >/dev/null)
[ -f "$work/T.zip" ] || (cd "$parent" && zip -q -r -1 "$work/T.zip" "$name")
{ cat "$work/T.ARK"; printf '\0'; } >"$work/S.ARK"

# Seconds of one run of COMMAND (bash's own clock: no process to read it).
timed() {
    local s=$EPOCHREALTIME
    "$@" </dev/null >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
    local e=$EPOCHREALTIME
    echo "$e - $s" | bc -l
}
declare -a t_mox t_scan t_cmp t_zip r_mox r_scan r_cmp
for r in $(seq "$rounds"); do
    rm -rf "$work/m" "$work/s" "$work/z"
    t_mox+=("$(timed "$mox" extract --batch -q -C "$work/m" "$work/T.ARK" "$path")")
    t_scan+=("$(timed "$mox" extract --batch -q -C "$work/s" "$work/S.ARK" "$path")")
    t_cmp+=("$(timed "$mox" compare -q "$work/T.ARK" "$parent" "$path")")
    t_zip+=("$(timed unzip -q -o "$work/T.zip" "$path" -d "$work/z")")
    r_mox+=("$(echo "${t_mox[-1]} / ${t_zip[-1]}" | bc -l)")
    r_scan+=("$(echo "${t_scan[-1]} / ${t_zip[-1]}" | bc -l)")
    r_cmp+=("$(echo "${t_cmp[-1]} / ${t_zip[-1]}" | bc -l)")
    printf 'round %d: mox %.4f s, scan %.4f s, compare %.4f s, unzip %.4f s\n' "$r" \
        "${t_mox[-1]}" "${t_scan[-1]}" "${t_cmp[-1]}" "${t_zip[-1]}"
done
cmp "$work/m/$path" "$parent/$path"
cmp "$work/s/$path" "$parent/$path"
cmp "$work/z/$path" "$parent/$path"
# "median (min-max)" of the values given.
spread() {
    printf '%s\n' "$@" | sort -g | awk -v f="$fmt" '{v[NR]=$1} END {
        printf f " (" f "-" f ")", v[int((NR+1)/2)], v[1], v[NR]}'
}
fmt=%.4f
echo "median (range) in seconds: mox $(spread "${t_mox[@]}"), scan $(spread "${t_scan[@]}"), compare $(spread "${t_cmp[@]}"), unzip $(spread "${t_zip[@]}")"
fmt=%.2f
echo "per round, against unzip: mox $(spread "${r_mox[@]}")x, scan $(spread "${r_scan[@]}")x, compare $(spread "${r_cmp[@]}")x"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
