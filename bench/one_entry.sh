#!/usr/bin/env bash
# One large file through mox and through compress, whole processes, ROUNDS
# rounds (default 5) with the commands in turn in each round:
#   sq    mox add --squeeze FILE into a new archive
#   z12   compress -b 12 -c FILE > a new file
#   x     mox extract of that archive into an empty folder
#   dz    compress -d -c of the .Z > a new file
#   t     mox test of the archive (the launcher's own decoding, no file written)
#   xo    mox extract -O of the archive > a new file (the launcher's decoding)
# With OLD=BIN_DIR, the same mox commands of another build run in each round
# too (sq_old, x_old, t_old, xo_old), and their archive must be byte for byte the new
# one's. Prints each round's times, then per pair the median of the rounds'
# ratios with their spread (min-max): z12/sq, dz/x, dz/t, dz/xo, and old/new.
# Every extracted file is compared with the original.
#
#   bench/one_entry.sh FILE [BUILD_DIR]      (default build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
file=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bin=$(cd "${2:-$here/../build/release}/bin" && pwd)
old=${OLD:-}
rounds=${ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cp "$file" "$work/src/BIG.DAT"
now() { date +%s.%N; }
declare -A t
# timed KEY COMMAND...: appends COMMAND's wall time to t[KEY].
timed() {
    local key=$1 s e
    shift
    s=$(now)
    "$@"
    e=$(now)
    t[$key]="${t[$key]:-} $(echo "$e - $s" | bc -l)"
}
add() { (cd "$work/src" && "$1/mox" add --squeeze "$2" BIG.DAT </dev/null >/dev/null); }
extract() { (cd "$2" && "$1/mox" extract "$3" </dev/null >/dev/null); }
check() { "$1/mox" test -q "$2" </dev/null >/dev/null; }
to_file() { "$1/mox" extract -O "$2" </dev/null >"$3"; }
for r in $(seq "$rounds"); do
    rm -rf "$work/A.MOX" "$work/O.MOX" "$work/c.Z" "$work/x" "$work/y" "$work/c.out" "$work/o.out"
    mkdir -p "$work/x" "$work/y"
    timed sq add "$bin" "$work/A.MOX"
    timed z12 sh -c "compress -b 12 -c '$work/src/BIG.DAT' > '$work/c.Z'"
    [ -n "$old" ] && timed sq_old add "$old" "$work/O.MOX"
    timed x extract "$bin" "$work/x" "$work/A.MOX"
    timed dz sh -c "compress -d -c '$work/c.Z' > '$work/c.out'"
    [ -n "$old" ] && timed x_old extract "$old" "$work/y" "$work/A.MOX"
    timed t check "$bin" "$work/A.MOX"
    [ -n "$old" ] && timed t_old check "$old" "$work/A.MOX"
    rm -f "$work/o.out"
    timed xo to_file "$bin" "$work/A.MOX" "$work/o.out"
    [ -n "$old" ] && rm -f "$work/o.out" && timed xo_old to_file "$old" "$work/A.MOX" "$work/o.out"
    cmp -s "$file" "$work/o.out" || { echo "extract -O differs" >&2; exit 1; }
    cmp -s "$file" "$work/x/BIG.DAT" || { echo "extracted file differs" >&2; exit 1; }
    [ -z "$old" ] || cmp -s "$work/A.MOX" "$work/O.MOX" || { echo "archives differ" >&2; exit 1; }
done
for k in "${!t[@]}"; do echo "$k:${t[$k]}"; done | sort
# ratio_row NAME NUM DEN: the median and the spread of NUM/DEN over the rounds.
ratio_row() {
    local -a a b q
    read -ra a <<<"${t[$2]}"
    read -ra b <<<"${t[$3]}"
    for i in "${!a[@]}"; do q+=("$(echo "scale=3; ${a[$i]} / ${b[$i]}" | bc -l)"); done
    mapfile -t q < <(printf '%s\n' "${q[@]}" | sort -n)
    printf '%-8s %sx (%s-%s)\n' "$1" "${q[$((${#q[@]} / 2))]}" "${q[0]}" "${q[-1]}"
}
echo "size $(stat -c %s "$file") bytes, archive $(stat -c %s "$work/A.MOX"), .Z $(stat -c %s "$work/c.Z"); $(uptime)"
ratio_row z12/sq z12 sq
ratio_row dz/x dz x
ratio_row dz/t dz t
ratio_row dz/xo dz xo
if [ -n "$old" ]; then
    ratio_row sq_o/sq sq_old sq
    ratio_row x_o/x x_old x
    ratio_row t_o/t t_old t
    ratio_row xo_o/xo xo_old xo
fi
