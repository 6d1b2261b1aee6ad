#!/usr/bin/env bash
# `mox add -r` of a tree on every core against `tar cf - | compress -b 12`,
# whole processes, the commands in turn in each of ROUNDS rounds: the mox of
# this build, the mox of another build when BEFORE names its bin folder
# (its workers are taken from this build: they are the same), and tar with
# compress. Prints each run (seconds, CPU share, load) and the medians, with
# each mox's ratio to tar, the median of the rounds' ratios with the lowest
# and highest; checks each archive against the one of `-j 1` (only the tree
# index entry's date and time may differ: it is dated when written).
#
#   bench/add_cores_bench.sh PARENT NAME [WORK]
#   ROUNDS=3 BUILD=build/release BEFORE=path/to/other/build/release/bin JOBS=
#
# PARENT/NAME is the tree (only read); WORK (default: a new folder in
# /dev/shm, else in $TMPDIR) holds the archives and is removed at the end.
# JOBS, when set, is passed as -j to both mox builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(pwd)/${BUILD:-build/release}/bin
parent=$1 name=$2
base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=${3:-$(mktemp -d "$base/mox-add-cores-XXXXXX")}
[ -n "${3:-}" ] || trap 'rm -rf "$work"' EXIT
rounds=${ROUNDS:-3}
jobs=()
[ -z "${JOBS:-}" ] || jobs=(-j "$JOBS")
who=(after tar)
[ -z "${BEFORE:-}" ] || who=(before after tar)

(cd "$parent" && "$bin/mox" add --batch -q -j 1 "$work/ONE.ARK" -r "$name" </dev/null >/dev/null)
# Bytes that differ from the -j 1 archive (at most 4: the index's date and time).
differ() { { cmp -l "$work/ONE.ARK" "$1" || true; } | wc -l; }

declare -A times
for r in $(seq "$rounds"); do
    for w in "${who[@]}"; do
        rm -f "$work/A.ARK" "$work/T.Z"
        load=$(cut -d' ' -f1 /proc/loadavg)
        case $w in
            before) cmd=(env MOX_WORKER_DIR="$bin" "$BEFORE/mox" add --batch -q "${jobs[@]}" "$work/A.ARK" -r "$name") ;;
            after) cmd=("$bin/mox" add --batch -q "${jobs[@]}" "$work/A.ARK" -r "$name") ;;
            tar) cmd=(sh -c "tar cf - '$name' | compress -b 12 > '$work/T.Z'") ;;
        esac
        out=$( (cd "$parent" && /usr/bin/time -f "%e %P" "${cmd[@]}" </dev/null >/dev/null) 2>&1 | tail -1)
        t=${out% *}
        times[$w]+="$t "
        extra=""
        [ "$w" = tar ] || extra=", $(differ "$work/A.ARK") bytes differ from -j 1"
        echo "round $r: $w ${t} s, cpu ${out#* }, load $load$extra"
    done
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%s-%s", v[1], v[NR]}'; }
read -ra tar_t <<<"${times[tar]}"
for w in "${who[@]}"; do
    [ "$w" = tar ] && continue
    read -ra t <<<"${times[$w]}"
    ratios=()
    for i in "${!t[@]}"; do ratios+=("$(printf '%.2f' "$(echo "scale=4; ${t[$i]} / ${tar_t[$i]}" | bc)")"); done
    echo "$w: median $(median "${t[@]}") s, / tar: $(median "${ratios[@]}")x ($(spread "${ratios[@]}"))"
done
echo "tar: median $(median "${tar_t[@]}") s"
