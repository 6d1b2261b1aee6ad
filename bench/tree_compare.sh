#!/bin/bash
# Compares two trees path by path, links never followed: type, mode bits,
# size and content (SHA-256) of files, symbolic link targets, modification
# times to the nanosecond (folders' too), and hard links as "same file as"
# the first path of their inode, in sorted order. Prints the first
# differences and a summary; exit 0 when the trees are identical, 1 when
# they differ.
#
#   bench/tree_compare.sh SOURCE COPY
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE COPY" >&2; exit 2; }
exec python3 - "$1" "$2" <<'PY'
import hashlib, os, stat, sys

def listing(root):
    paths = []
    for top, dirs, files in os.walk(root):
        for n in dirs + files:
            paths.append(os.path.relpath(os.path.join(top, n), root))
    first, out, kinds = {}, {}, {"file": 0, "folder": 0, "link": 0, "other": 0}
    for p in sorted(paths, key=os.fsencode):
        st = os.lstat(os.path.join(root, p))
        mode = "%04o" % stat.S_IMODE(st.st_mode)
        if stat.S_ISLNK(st.st_mode):
            kind, what = "link", "-> " + os.readlink(os.path.join(root, p))
            mode = "-"
        elif stat.S_ISDIR(st.st_mode):
            kind, what = "folder", ""
        elif stat.S_ISREG(st.st_mode):
            kind = "file"
            key = (st.st_dev, st.st_ino)
            if st.st_nlink > 1 and key in first:
                what = "same file as " + first[key]
            else:
                first[key] = p
                h = hashlib.sha256()
                with open(os.path.join(root, p), "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
                what = "%d bytes %s" % (st.st_size, h.hexdigest())
        else:
            kind, what = "other", "special %o" % stat.S_IFMT(st.st_mode)
        kinds[kind] += 1
        out[p] = "%s %s @%d %s" % (kind, mode, st.st_mtime_ns, what)
    return out, kinds

a, kinds = listing(sys.argv[1])
b, _ = listing(sys.argv[2])
diffs = []
for p in sorted(set(a) | set(b), key=os.fsencode):
    if a.get(p) != b.get(p):
        diffs.append("%s\n  source: %s\n  copy:   %s" % (p, a.get(p, "(none)"), b.get(p, "(none)")))
summary = "%d paths (%d files, %d folders, %d symbolic links, %d others)" % (
    len(a), kinds["file"], kinds["folder"], kinds["link"], kinds["other"])
if not diffs:
    print("identical: " + summary)
    sys.exit(0)
for d in diffs[:40]:
    print(d)
print("differ: %d paths, of %s" % (len(diffs), summary))
sys.exit(1)
PY
