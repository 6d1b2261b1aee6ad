#!/bin/bash
# A real tree through mox and through tar with compress, whole processes,
# ROUNDS rounds with the four commands in turn in each: mox add -r into a
# new archive, mox extract into a new folder, tar cf - | compress -b 12,
# compress -d | tar xf -. Prints each time and the medians, then compares
# the last extracted copies with the source (bench/tree_compare.sh).
#
#   bench/kernel_tree.sh SOURCE_PARENT NAME [WORK]
# SOURCE_PARENT/NAME is the tree; WORK (default: a new folder under TMPDIR)
# holds the archives and copies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mox=${MOX:-$here/../build/release/bin/mox}
parent=$1 name=$2
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/mox-kernel-XXXXXX")}
rounds=${ROUNDS:-3}
now() { date +%s.%N; }
declare -a t_add t_ext t_tar t_untar
for r in $(seq "$rounds"); do
    rm -rf "$work/A.ARK" "$work/x" "$work/T.Z" "$work/y"
    mkdir -p "$work/x" "$work/y"
    s=$(now); (cd "$parent" && "$mox" add --batch -q "$work/A.ARK" -r "$name" > "$work/add.log" 2>&1) || true; e=$(now)
    t_add+=("$(echo "$e - $s" | bc)")
    s=$(now); "$mox" extract --batch -q -C "$work/x" "$work/A.ARK" > "$work/extract.log" 2>&1 || true; e=$(now)
    t_ext+=("$(echo "$e - $s" | bc)")
    s=$(now); (cd "$parent" && tar cf - "$name" | compress -b 12 > "$work/T.Z"); e=$(now)
    t_tar+=("$(echo "$e - $s" | bc)")
    s=$(now); (cd "$work/y" && compress -d < "$work/T.Z" | tar xf -); e=$(now)
    t_untar+=("$(echo "$e - $s" | bc)")
    echo "round $r: add ${t_add[-1]} s, extract ${t_ext[-1]} s, tar|compress ${t_tar[-1]} s, compress -d|tar ${t_untar[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "median: add $(median "${t_add[@]}") s, extract $(median "${t_ext[@]}") s, tar|compress $(median "${t_tar[@]}") s, compress -d|tar $(median "${t_untar[@]}") s"
echo "sizes: tree $(du -sb "$parent/$name" | cut -f1) bytes, archive $(stat -c %s "$work/A.ARK"), tar.Z $(stat -c %s "$work/T.Z")"
echo "add said: $(tail -3 "$work/add.log" | tr '\n' ' ')"
echo "extract said: $(tail -3 "$work/extract.log" | tr '\n' ' ')"
echo "mox copy:"; "$here/tree_compare.sh" "$parent/$name" "$work/x/$name" || true
echo "tar copy:"; "$here/tree_compare.sh" "$parent/$name" "$work/y/$name" || true
