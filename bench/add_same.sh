#!/bin/bash
# Checks that two builds of mox add the same trees to the same bytes: each
# case runs with the one and then with the other on a fresh copy of its
# tree, and the archive (the tree index entry's date and time masked, which
# say when it was written), the name map, standard output, standard error
# and the exit status are compared. Prints one line per case; exit 0 when
# every case is the same, 1 when one differs.
#
#   bench/add_same.sh OLD_MOX NEW_MOX [SCRATCH]
#
# Each mox finds its workers beside it. SCRATCH (default: a new folder in
# the system's temporary folder) is removed at the end.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OLD_MOX NEW_MOX [SCRATCH]" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
scratch=${3:-$(mktemp -d)}
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
[ -n "${KEEP:-}" ] || trap 'rm -rf "$scratch"' EXIT

# The trees.
trees=$scratch/trees
rm -rf "$trees"
mkdir -p "$trees"
python3 "$here/make_tree.py" "$trees/tens" 3000 10 7 >/dev/null
python3 "$here/make_tree.py" "$trees/one" 1500 1500 8 >/dev/null
python3 - "$trees" <<'PY'
import os, sys
root = sys.argv[1]
# Long names that clash once cut to 8.3, in two folders, the same names in both.
for d in ("clash/alpha", "clash/beta"):
    os.makedirs(os.path.join(root, d), exist_ok=True)
    for i in range(40):
        for stem in ("configuration_file", "configuration_data", "Configuration File"):
            with open(os.path.join(root, d, "%s_%02d.txt" % (stem, i)), "w") as f:
                f.write("%s %s %d\n" % (d, stem, i) * (i + 1))
# Links, hard links and empty folders.
t = os.path.join(root, "links")
os.makedirs(os.path.join(t, "src/deep/er"), exist_ok=True)
os.makedirs(os.path.join(t, "empty/inside"), exist_ok=True)
os.makedirs(os.path.join(t, "also_empty"), exist_ok=True)
for i in range(30):
    p = os.path.join(t, "src" if i % 2 else "src/deep/er", "file%02d.c" % i)
    with open(p, "w") as f:
        f.write("int x%d;\n" % i * (i * 7 + 1))
os.symlink("file01.c", os.path.join(t, "src/link01.c"))
os.symlink("../src", os.path.join(t, "up"))
os.symlink("nowhere", os.path.join(t, "dangling"))
os.link(os.path.join(t, "src/file03.c"), os.path.join(t, "src/hard03.c"))
os.link(os.path.join(t, "src/file05.c"), os.path.join(t, "empty/hard05.c"))
PY
# Every tree the same age, whichever build reads it.
find "$trees" -exec touch -h -d '2026-06-01 12:00:00' {} +

# The cases: a tree, then the commands run in it in turn (ARC the archive,
# MAP the name map); each line one command's arguments after "mox".
cases=(
    "tens|add -r ARC"
    "tens|add -r -v ARC|add -r --update ARC part00|add -r --json ARC part01"
    "one|add ARC part00/sub0000|add --dos-names ARC part00/sub0000|add --dos-names --json ARC part00/sub0000"
    "one|add -j 4 --dos-names ARC part00/sub0000|add -v ARC part00/sub0000/f0*"
    "clash|add -r --dos-names --map MAP ARC|add -r --dos-names --map MAP ARC clash/beta"
    "clash|add -r --dos-names --map MAP --json ARC"
    "links|add -r ARC|add -r ARC src|add --dos-names ARC src/deep/er"
    "links|add -r -v ARC"
)

# mask ARCHIVE OUT: the archive's bytes with the tree index's date and time zeroed.
mask() {
    python3 - "$1" "$2" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = 0
while at + 2 <= len(data) and data[at] == 0xD5 and data[at + 1] != 0:
    head = data[at + 2 : at + 33]
    name = bytes(head[:13]).split(b"\0")[0]
    size = int.from_bytes(head[13:17], "little", signed=True)
    if name.upper() == b"~MOXTREE.IDX":
        data[at + 2 + 17 : at + 2 + 21] = b"\0\0\0\0"
    at += 33 + max(size, 0)
open(sys.argv[2], "wb").write(data)
PY
}

# run MOX TREE COMMANDS OUT: the commands on a fresh copy, results in OUT.
run() {
    local mox=$1 tree=$2 commands=$3 out=$4
    rm -rf "$scratch/work" "$out"
    mkdir -p "$out"
    cp -a "$trees/$tree" "$scratch/work"
    local n=0
    IFS='|' read -ra lines <<<"$commands"
    for line in "${lines[@]}"; do
        n=$((n + 1))
        local args=${line//ARC/$scratch/arc.mox}
        args=${args//MAP/$scratch/names.map}
        # shellcheck disable=SC2086
        (cd "$scratch/work" && "$mox" $args </dev/null >"$out/$n.out" 2>"$out/$n.err") &&
            echo 0 >"$out/$n.status" || echo $? >"$out/$n.status"
    done
    if [ -f "$scratch/arc.mox" ]; then mask "$scratch/arc.mox" "$out/archive"; fi
    if [ -f "$scratch/names.map" ]; then cp "$scratch/names.map" "$out/names.map"; fi
    rm -f "$scratch/arc.mox" "$scratch/names.map"
}

failed=0
for c in "${cases[@]}"; do
    tree=${c%%|*}
    commands=${c#*|}
    run "$old" "$tree" "$commands" "$scratch/old"
    run "$new" "$tree" "$commands" "$scratch/new"
    if diff -r "$scratch/old" "$scratch/new" >"$scratch/diff" 2>&1; then
        echo "same: $tree: ${commands//|/; } ($(cat "$scratch"/new/*.status | tr '\n' ' ')" \
            "$(stat -c %s "$scratch/new/archive" 2>/dev/null || echo 0) bytes)"
    else
        echo "DIFFER: $tree: ${commands//|/; }"
        head -20 "$scratch/diff"
        failed=1
    fi
done
exit $failed
