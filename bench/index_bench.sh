#!/usr/bin/env bash
# The cost of the tree index: an archive of ENTRIES files (default 100,000)
# in folders of 100, added with -r, against the same archive with its index
# entry marked removed (the same entries, no index). Times, best of RUNS
# rounds (default 5) taken side by side in each round:
#   list      mox list of the archive with its index (paths)
#   list0     mox list of the archive without it (8.3 names)
#   one       mox extract of one path from the archive with its index
# and prints list/list0 and one/list0 (goal: both under 2).
#
#   bench/index_bench.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
source bench/race.sh
bin=$(cd "$build/bin" && pwd)
runs=${RUNS:-5}
entries=${ENTRIES:-100000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/tree" "$entries" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "folder %04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    with open(os.path.join(d, "file number %03d.txt" % (i % 100)), "w") as f:
        f.write("entry %d\n" % i)
PY
(cd "$work" && "$bin/mox" add --batch --store T.MOX -r tree </dev/null >/dev/null)
cp "$work/T.MOX" "$work/F.MOX"
# The index's method byte (the last live entry) to 7Fh: the same entries, no index.
python3 - "$work/F.MOX" <<'PY'
import struct, sys
p = sys.argv[1]
data = bytearray(open(p, "rb").read())
at, index = 0, None
while at + 33 <= len(data) and data[at] == 0xD5 and data[at + 1] != 0:
    name = bytes(data[at + 2:at + 15]).split(b"\0")[0]
    packed = struct.unpack_from("<i", data, at + 15)[0]
    if name == b"~MOXTREE.IDX" and data[at + 1] == 2:
        index = at
    at += 33 + packed
assert index is not None, "no index"
data[index + 1] = 0x7F
open(p, "wb").write(data)
PY
one="tree/folder $(printf %04d $((entries / 200)))/file number 050.txt"
"$bin/mox" list "$work/T.MOX" >"$work/T.list"
"$bin/mox" list "$work/F.MOX" >"$work/F.list"
grep -qxF "$one" "$work/T.list" || { echo "no path $one" >&2; exit 1; }
grep -q "~MOXTREE" "$work/F.list" && { echo "F.MOX has an index" >&2; exit 1; }

for _ in $(seq "$runs"); do
    race list '' sh -c '"$0" list "$1" >/dev/null' "$bin/mox" "$work/T.MOX"
    race list0 '' sh -c '"$0" list "$1" >/dev/null' "$bin/mox" "$work/F.MOX"
    race one 'rm -rf "$work/out"' sh -c \
        '"$0" extract --batch -C "$2" "$1" "$3" </dev/null >/dev/null' \
        "$bin/mox" "$work/T.MOX" "$work/out" "$one"
done
[ -f "$work/out/$one" ] || { echo "the path was not extracted" >&2; exit 1; }
printf '%s entries: list %.3f s, list without index %.3f s, one-path extract %.3f s\n' \
    "$entries" "${best[list]}" "${best[list0]}" "${best[one]}"
printf 'list/list0 %s, one/list0 %s (goal: under 2)\n' "$(ratio "${best[list]}" "${best[list0]}")" \
    "$(ratio "${best[one]}" "${best[list0]}")"
