#!/usr/bin/env bash
# The cores benchmark: every measure of the goals of running a tree on every
# core, as a ratio mox / peer, whole processes, the commands of a measure in
# turn in every round (so that the machine's slow and fast spells fall on all
# of them alike), the median of the rounds' ratios with the lowest and
# highest. Prints a markdown table, the goal and the stretch beside each row.
#
#   kernel   a kernel source tree: `mox add -r` into a new archive at -j 1,
#            at the default -j (every core the process may use), at -j 4 and
#            -j 8, each against `tar cf - | compress -b 12`; `mox extract` of
#            it into a new folder (-j 1, and every core when extract takes
#            -j) against `compress -d | tar xf -`; one path out of the
#            archive against `unzip` of that path out of `zip -r -1` of the
#            tree; the launcher's peak memory (maximum resident set) in the
#            timed add and extract runs, and each worker's in one more add
#            and extract through wrapper workers; the archives of -j N
#            against that of -j 1, byte for byte.
#   folders  add -r of FILES files (default 50,000) in folders of 10 against
#            the same files in one folder (bench/make_tree.py).
#   file     a 30 MB file of the tree's .c files joined in path order, and
#            one of pseudo-random words: `mox add --squeeze` against
#            `compress -b 12`, `mox extract` of the squeezed entry (the
#            worker) and `mox extract -O` (the launcher's own decoding)
#            against `compress -d` of the .Z.
#
#   bench/cores_bench.sh [TREE]
#   ROUNDS=3 FILES=50000 BUILD=build/release WORK=DIR JOBS="4 8" PARTS="kernel folders file"
#
# TREE is an unpacked kernel tree, only read (never written); without it the
# tree is unpacked from /usr/src/linux-source-6.1.tar.xz (Debian's
# linux-source-6.1) into WORK. WORK (default: a new folder in /dev/shm when
# there is one, else in $TMPDIR) holds the trees, archives and copies, and
# is removed at the end; it needs about 4 GB, 1.5 GB more with the tree
# unpacked into it (checked before anything is written).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD:-build/release}
rounds=${ROUNDS:-3}
files=${FILES:-50000}
jobs_list=${JOBS:-4 8}
parts=${PARTS:-kernel folders file}
tarball=/usr/src/linux-source-6.1.tar.xz
# A file deep in the tree, for the one-path measure.
one_path=drivers/gpu/drm/amd/display/dc/dcn20/dcn20_resource.c

# --- tools -------------------------------------------------------------------
missing=()
bin=""
if [ -d "$build/bin" ]; then bin=$(cd "$build/bin" && pwd); fi
for p in mox mox1 mox2; do
    [ -n "$bin" ] && [ -x "$bin/$p" ] || missing+=("$build/bin/$p (cmake --workflow --preset release)")
done
command -v compress >/dev/null || missing+=("compress (package ncompress)")
command -v zip >/dev/null || missing+=("zip (package zip)")
command -v unzip >/dev/null || missing+=("unzip (package unzip)")
/usr/bin/time -f %M true >/dev/null 2>&1 || missing+=("/usr/bin/time, GNU time (package time)")
command -v python3 >/dev/null || missing+=("python3")
tree_arg=${1:-}
if [ -z "$tree_arg" ] && [ ! -r "$tarball" ]; then
    missing+=("$tarball (package linux-source-6.1), or an unpacked tree as the argument")
fi
if ((${#missing[@]})); then
    echo "cores_bench: missing (bash scripts/deps.sh --bench installs the packages):" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
mox=$bin/mox

base=${WORK:-}
if [ -z "$base" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then base=$(mktemp -d /dev/shm/mox-cores-XXXXXX)
    else base=$(mktemp -d); fi
else
    mkdir -p "$base"
    base=$(mktemp -d "$base/mox-cores-XXXXXX")
fi
trap 'rm -rf "$base"' EXIT
res=$base/results
mkdir -p "$res"
say() { echo "cores_bench: $*" >&2; }

# The room the parts need at once (MB): the kernel part the tree's two
# archives, its .tar.Z, its .zip and one extracted copy; the tree itself
# when it is unpacked here.
need=200
case " $parts " in *" kernel "*) need=$((need + 3700)) ;; esac
case " $parts " in *" folders "*) need=$((need + 700)) ;; esac
[ -n "$tree_arg" ] || need=$((need + 1500))
avail=$(df -Pm "$base" | awk 'NR == 2 { print $4 }')
if [ "$avail" -lt "$need" ]; then
    echo "cores_bench: needs about $need MB in $(dirname "$base"), which has $avail MB free (set WORK)" >&2
    exit 1
fi

if [ -n "$tree_arg" ]; then
    [ -d "$tree_arg" ] || { echo "cores_bench: $tree_arg is no folder" >&2; exit 1; }
    tree_parent=$(cd "$(dirname "$tree_arg")" && pwd)
    tree_name=$(basename "$tree_arg")
else
    say "unpacking $tarball"
    mkdir -p "$base/k"
    tar xJf "$tarball" -C "$base/k"
    tree_parent=$base/k
    tree_name=$(ls "$base/k")
fi
tree=$tree_parent/$tree_name
[ -f "$tree/$one_path" ] || { echo "cores_bench: $tree has no $one_path" >&2; exit 1; }

# Whether extract takes -j (being built): when it does not, extract runs
# one worker at a time and the all-cores row says so.
if "$mox" extract --help 2>/dev/null | grep -qE -- '(^|[ ,])(-j|--jobs)([ ,=]|$)'; then ext_jobs=1; else ext_jobs=0; fi
cores=$(nproc)
echo "$cores" >"$res/cores"
echo "$ext_jobs" >"$res/ext_jobs"

# timed KEY COMMAND...: runs COMMAND, appends its wall time to $res/KEY.times.
timed() {
    local key=$1 s e
    shift
    s=$EPOCHREALTIME
    "$@"
    e=$EPOCHREALTIME
    echo "$s $e" >>"$res/$key.times"
}
# rss KEY COMMAND...: runs COMMAND under GNU time, appends its peak resident
# set (KiB; the largest of the process and the children it waited for) and
# its CPU time as a share of its wall time to $res/KEY.rss.
rss() {
    local key=$1
    shift
    /usr/bin/time -a -o "$res/$key.rss" -f '%M %P' "$@"
}
# same_bytes A B KEY: notes in $res/KEY.cmp whether archive B equals A byte
# for byte but for the date and time of A's last tree index entry.
same_bytes() {
    python3 - "$1" "$2" >>"$res/$3.cmp" <<'PY'
import struct, sys
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
# The last live tree index entry's date and time (dated when written).
at, index = 0, None
while at + 33 <= len(a) and a[at] == 0xD5 and a[at + 1] != 0:
    name = a[at + 2:at + 15].split(b"\0")[0]
    if name.upper() == b"~MOXTREE.IDX" and a[at + 1] == 2:
        index = at
    at += 33 + struct.unpack_from("<I", a, at + 15)[0]
allowed = set(range(index + 19, index + 23)) if index is not None else set()
if len(a) != len(b):
    print(f"differ: {len(b)} bytes against {len(a)}")
else:
    diff, step = [], 1 << 20
    for c in range(0, len(a), step):
        if a[c:c + step] != b[c:c + step]:
            diff += [i for i in range(c, min(c + step, len(a))) if a[i] != b[i]]
    other = [i for i in diff if i not in allowed]
    if other:
        print(f"differ: {len(other)} bytes, the first at offset {other[0]}")
    else:
        print("identical")
PY
}

# same_tree COPY: stops the benchmark when COPY is not the tree, path by path.
same_tree() {
    "$repo/bench/tree_compare.sh" "$tree" "$1" >"$base/compare.txt" ||
        { echo "cores_bench: $1 differs from $tree:" >&2; tail -5 "$base/compare.txt" >&2; exit 1; }
}

# --- the kernel tree ---------------------------------------------------------
kernel_part() {
    local d=$base/kt r j
    mkdir -p "$d"
    say "zip -r -1 of the tree (for the one-path measure)"
    # -y: symbolic links as links, as mox and tar keep them.
    (cd "$tree_parent" && zip -q -r -1 -y "$d/Z.zip" "$tree_name")
    mox_add() { # archive jobs
        (cd "$tree_parent" && rss "add_$2" "$mox" add --batch -q -r -j "$2" "$1" "$tree_name" \
            </dev/null >/dev/null)
    }
    mox_add_all() {
        (cd "$tree_parent" && rss add_all "$mox" add --batch -q -r "$1" "$tree_name" </dev/null >/dev/null)
    }
    tar_add() { (cd "$tree_parent" && tar cf - "$tree_name" | compress -b 12 >"$d/T.Z"); }
    mox_extract() { # key [jobs]
        local key=$1 j=()
        [ -n "${2:-}" ] && j=(-j "$2")
        mkdir -p "$d/out"
        rss "$key" "$mox" extract --batch -q "${j[@]}" -C "$d/out" "$d/A.MOX" </dev/null >/dev/null
    }
    tar_extract() { mkdir -p "$d/tout" && compress -dc <"$d/T.Z" | (cd "$d/tout" && tar xf -); }
    one_mox() {
        "$mox" extract --batch -q -C "$d/one" "$d/A.MOX" "$tree_name/$one_path" </dev/null >/dev/null
    }
    one_zip() { unzip -q -o "$d/Z.zip" "$tree_name/$one_path" -d "$d/zone"; }
    for r in $(seq "$rounds"); do
        say "kernel tree, round $r of $rounds"
        rm -f "$d/A.MOX" "$d/T.Z"
        timed add_1 mox_add "$d/A.MOX" 1
        timed tar_add tar_add
        rm -f "$d/J.MOX"
        timed add_all mox_add_all "$d/J.MOX"
        same_bytes "$d/A.MOX" "$d/J.MOX" all
        for j in $jobs_list; do
            rm -f "$d/J.MOX"
            timed "add_$j" mox_add "$d/J.MOX" "$j"
            same_bytes "$d/A.MOX" "$d/J.MOX" "$j"
        done
        rm -f "$d/J.MOX"
        if [ "$ext_jobs" = 1 ]; then timed extract_1 mox_extract extract_1 1; else timed extract_1 mox_extract extract_1; fi
        if [ "$r" = 1 ]; then same_tree "$d/out/$tree_name"; fi
        rm -rf "$d/out"
        timed tar_extract tar_extract
        rm -rf "$d/tout"
        if [ "$ext_jobs" = 1 ]; then
            timed extract_all mox_extract extract_all
            if [ "$r" = 1 ]; then same_tree "$d/out/$tree_name"; fi
            rm -rf "$d/out"
        fi
        # One path: short runs, so five of each in turn, the round's median.
        for _ in 1 2 3 4 5; do
            rm -rf "$d/one" "$d/zone"
            timed "one_mox.$r" one_mox
            timed "one_zip.$r" one_zip
        done
        cmp -s "$tree/$one_path" "$d/one/$tree_name/$one_path" || { echo "cores_bench: one path differs" >&2; exit 1; }
        cmp -s "$tree/$one_path" "$d/zone/$tree_name/$one_path" || { echo "cores_bench: unzip's path differs" >&2; exit 1; }
        rm -rf "$d/one" "$d/zone"
    done
    rm -f "$d/T.Z" "$d/Z.zip"
    worker_rss "$d"
    rm -rf "$d"
}

# worker_rss DIR: one add (-j 1 and every core) and extract of the tree more,
# through wrapper workers that run the real ones under GNU time, each run's
# peak resident set appended to $res/mox1.rss and mox2.rss. A wrapper is
# sound: the worker inherits what the launcher gives its child (the command
# line MOXRUN and the block address, the environment with MOX_MEMORY,
# MOX_CALLBACK_FD and MOX_HOST_REPORT, the descriptors they name, the archive
# descriptor, standard error's pipe); what it loses, the parent-death signal
# and the launcher as its parent process, only matters when the launcher
# dies. The wrapped -j 1 add must write the archive of the timed ones.
worker_rss() {
    local d=$1 w=$base/workers
    mv "$d/A.MOX" "$d/R.MOX"
    rm -f "$d/J.MOX"
    say "worker memory: add -j 1, add, extract through wrapper workers"
    (cd "$tree_parent" && MOX_WORKER_DIR=$w "$mox" add --batch -q -r -j 1 "$d/A.MOX" "$tree_name" </dev/null >/dev/null)
    same_bytes "$d/R.MOX" "$d/A.MOX" wrapped
    rm -f "$d/R.MOX"
    (cd "$tree_parent" && MOX_WORKER_DIR=$w "$mox" add --batch -q -r "$d/J.MOX" "$tree_name" </dev/null >/dev/null)
    rm -f "$d/J.MOX"
    mkdir -p "$d/out"
    MOX_WORKER_DIR=$w "$mox" extract --batch -q -C "$d/out" "$d/A.MOX" </dev/null >/dev/null
    rm -rf "$d/out"
    if [ ! -s "$res/mox1.rss" ] || [ ! -s "$res/mox2.rss" ]; then
        echo "cores_bench: the wrapper workers did not run" >&2
        exit 1
    fi
}

# --- folders of 10 against one folder ------------------------------------------
folders_part() {
    local d=$base/ft r
    say "writing two trees of $files files"
    python3 "$repo/bench/make_tree.py" "$d/f10/src" "$files" 10
    python3 "$repo/bench/make_tree.py" "$d/f1/src" "$files" "$files"
    f_add() { # tree jobs...
        local t=$1
        shift
        (cd "$d/$t" && "$mox" add --batch -q -r "$@" A.MOX src </dev/null >/dev/null)
    }
    for r in $(seq "$rounds"); do
        say "folders, round $r of $rounds"
        rm -f "$d/f10/A.MOX" "$d/f1/A.MOX"
        timed f10_1 f_add f10 -j 1
        timed f1_1 f_add f1 -j 1
        rm -f "$d/f10/A.MOX" "$d/f1/A.MOX"
        timed f10_all f_add f10
        timed f1_all f_add f1
    done
    rm -rf "$d"
}

# --- one 30 MB file ------------------------------------------------------------
file_part() {
    local d=$base/ff kind r size=$((30 * 1048576))
    mkdir -p "$d"
    say "writing the 30 MB files"
    # The tree's .c files in byte order of their paths, joined, cut at 30 MB.
    (cd "$tree" && find . -name '*.c' -type f -print0 | LC_ALL=C sort -z | xargs -0 cat) 2>/dev/null |
        head -c "$size" >"$d/kernel.src" || true
    [ "$(stat -c %s "$d/kernel.src")" = "$size" ] || { echo "cores_bench: the .c files give less than 30 MB" >&2; exit 1; }
    python3 - "$d/words.src" "$size" <<'PY'
import random, sys
rng = random.Random(22)
words = ("the of and to in is that for it as with was on be by at this are from or an have "
         "not which but had one they you were all their there been has when who will more no "
         "if out so said what up its about into than them can only other new some could time "
         "these two may then do first any my now such like our over man me even most made "
         "after also did many before must through back years where much your way well down "
         "should because each just those people how too little state good very make world "
         "still own see men work long get here between both life being under never day same "
         "another know while last might us great old year off come since against go came "
         "right used take three").split()
out, total = [], 0
size = int(sys.argv[2])
while total < size:
    line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
    line = (line.capitalize() + rng.choice(".,;:!?") + "\n") if rng.random() < 0.9 else \
        "%08x %d\n" % (rng.getrandbits(32), rng.randint(0, 99999))
    out.append(line)
    total += len(line)
open(sys.argv[1], "w").write("".join(out)[:size])
PY
    for kind in kernel words; do
        cp "$d/$kind.src" "$d/BIG.TXT"
        # A fixed date, so that the archive's bytes depend on the data alone
        # and can be held against those of another build.
        touch -d @1600000000 "$d/BIG.TXT"
        sq_mox() { (cd "$d" && "$mox" add --batch -q --squeeze C.MOX BIG.TXT </dev/null >/dev/null); }
        sq_z() { compress -b 12 -c "$d/BIG.TXT" >"$d/c.Z"; }
        ex_mox() { "$mox" extract --batch -q -C "$d/out" "$d/C.MOX" BIG.TXT </dev/null >/dev/null; }
        ex_o() { "$mox" extract --batch -q -O "$d/C.MOX" BIG.TXT </dev/null >"$d/o.txt"; }
        ex_z() { compress -d -c "$d/c.Z" >"$d/z.txt"; }
        for r in $(seq "$rounds"); do
            say "30 MB file ($kind), round $r of $rounds"
            # Short runs: three of each in turn, the round's median.
            for _ in 1 2 3; do
                rm -f "$d/C.MOX" "$d/c.Z"
                timed "sq_mox.$kind.$r" sq_mox
                timed "sq_z.$kind.$r" sq_z
                rm -rf "$d/out" "$d/o.txt" "$d/z.txt"
                timed "ex_mox.$kind.$r" ex_mox
                timed "ex_z.$kind.$r" ex_z
                rm -f "$d/z.txt"
                timed "ex_o.$kind.$r" ex_o
                timed "ex_oz.$kind.$r" ex_z
            done
        done
        # The CPU share of the launcher's own decoding (several cores once it
        # decodes in parallel), out of the timed runs.
        rss "ex_o.$kind" "$mox" extract --batch -q -O "$d/C.MOX" BIG.TXT </dev/null >"$d/o.txt"
        # The workers' memory on one large file.
        rm -rf "$d/out"
        (cd "$d" && MOX_WORKER_DIR=$base/workers "$mox" add --batch -q --squeeze W.MOX BIG.TXT </dev/null >/dev/null)
        MOX_WORKER_DIR=$base/workers "$mox" extract --batch -q -C "$d/out" "$d/W.MOX" </dev/null >/dev/null
        rm -f "$d/W.MOX"
        cmp -s "$d/BIG.TXT" "$d/out/BIG.TXT" || { echo "cores_bench: extracted file differs" >&2; exit 1; }
        cmp -s "$d/BIG.TXT" "$d/o.txt" || { echo "cores_bench: extract -O differs" >&2; exit 1; }
        cmp -s "$d/BIG.TXT" "$d/z.txt" || { echo "cores_bench: compress -d differs" >&2; exit 1; }
        "$mox" list "$d/C.MOX" | awk '$1 == "BIG.TXT" { print $2 }' >"$res/method.$kind"
        echo "$(stat -c %s "$d/C.MOX") $(stat -c %s "$d/c.Z") $(sha256sum <"$d/C.MOX" | cut -c1-16)" \
            >"$res/size.$kind"
        rm -rf "$d/out" "$d/o.txt" "$d/z.txt" "$d/C.MOX" "$d/c.Z" "$d/BIG.TXT"
    done
    rm -rf "$d"
}

# The wrapper workers of the memory measures.
mkdir -p "$base/workers"
for p in mox1 mox2; do
    # The comments say that the worker behind follows a name view, holds
    # its files and publishes a host report (the texts the launcher looks
    # for, docs/host.md), as the real one does.
    printf '#!/bin/sh\n# MOXVIEW1: this worker follows bare names through MOX_NAME_VIEW\n# MOXHOLD1: this worker holds the files it creates through MOX_HOLD_CLOSED\n# MOXREPORT1: this worker publishes its host calls through MOX_HOST_REPORT\nexec /usr/bin/time -a -o %q -f %%M %q "$@"\n' "$res/$p.rss" "$bin/$p" >"$base/workers/$p"
    chmod +x "$base/workers/$p"
done
uptime >"$res/load"
{
    echo "commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$repo" diff --quiet HEAD 2>/dev/null || echo ' (with changes)')"
    echo "work on $(df -PT "$base" | awk 'NR == 2 { print $2 }'), tree $tree_name on $(df -PT "$tree" | awk 'NR == 2 { print $2 }')"
} >"$res/where"
for part in $parts; do
    case $part in
        kernel) kernel_part ;;
        folders) folders_part ;;
        file) file_part ;;
        *) echo "cores_bench: unknown part $part" >&2; exit 1 ;;
    esac
done

uptime >>"$res/load"

# --- the table -------------------------------------------------------------------
python3 - "$res" "$rounds" "$jobs_list" "$files" "$tree_name" <<'PY'
import glob, os, statistics, sys
res, rounds, jobs, files, tree = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), int(sys.argv[4]), sys.argv[5]
cores = int(open(f"{res}/cores").read())
ext_jobs = open(f"{res}/ext_jobs").read().strip() == "1"

def have(key):
    return os.path.exists(f"{res}/{key}.times")
def times(key):
    pairs = [l.split() for l in open(f"{res}/{key}.times") if l.strip()]
    return [float(e) - float(s) for s, e in pairs]
def med_round(key):
    # The rounds of a measure run several times a round: the median of each.
    return [statistics.median(times(f"{key}.{r}")) for r in range(1, rounds + 1)]
def spread(v, unit="x", fmt=".2f"):
    return f"{statistics.median(v):{fmt}}{unit} ({min(v):{fmt}}-{max(v):{fmt}})"
def ratio(m, p):
    return spread([a / b for a, b in zip(m, p)])
def secs(m, p, key=None):
    return f"{statistics.median(m):.3g} s / {statistics.median(p):.3g} s" + (cpu(key) if key else "")
def rss_lines(key):
    path = f"{res}/{key}.rss"
    if not os.path.exists(path):
        return []
    # GNU time adds a line of its own before a command that failed.
    return [l.split() for l in open(path) if l.split() and l.split()[0].isdigit()]
def mib(key):
    return [int(f[0]) / 1024 for f in rss_lines(key)] or None
def cpu(key):
    v = [int(f[1].rstrip("%")) for f in rss_lines(key) if len(f) > 1 and f[1].rstrip("%").isdigit()]
    return f", cpu {statistics.median(v):.0f}%" if v else ""

rows = []
def row(measure, value, times_, goal, stretch=""):
    rows.append(f"| {measure} | {value} | {times_} | {goal} | {stretch} |")

if have("add_1"):
    peer = times("tar_add")
    row("`mox add -r` kernel tree, `-j 1`, vs `tar cf - \\| compress -b 12`",
        ratio(times("add_1"), peer), secs(times("add_1"), peer, "add_1"), "<= 1.2x", "<= 1.0x")
    row(f"same, all cores (default `-j`: {cores})", ratio(times("add_all"), peer),
        secs(times("add_all"), peer, "add_all"), "<= 0.3x", "")
    for j in jobs:
        row(f"same, `-j {j}`", ratio(times(f"add_{j}"), peer), secs(times(f"add_{j}"), peer, f"add_{j}"),
            "<= 0.3x", "<= 0.15x" if j == "8" else "")
    peer = times("tar_extract")
    label = "`-j 1`" if ext_jobs else "one worker at a time (no `-j` yet)"
    row(f"`mox extract` of it, {label}, vs `compress -d \\| tar xf -`", ratio(times("extract_1"), peer),
        secs(times("extract_1"), peer, "extract_1"), "<= 0.8x", "<= 0.6x")
    if ext_jobs:
        row(f"same, all cores ({cores})", ratio(times("extract_all"), peer),
            secs(times("extract_all"), peer, "extract_all"), "<= 0.25x", "")
    else:
        row("same, all cores", "not built (`mox extract` takes no `-j`)", "", "<= 0.25x", "")
if have("f10_1"):
    a, b = times("f10_1"), times("f1_1")
    row(f"add per file, {files:,} files in folders of 10 vs one folder, `-j 1`", ratio(a, b), secs(a, b),
        "<= 1.2x", "1.0x")
    a, b = times("f10_all"), times("f1_all")
    row(f"same, all cores ({cores})", ratio(a, b), secs(a, b), "<= 1.2x", "1.0x")
if have("one_mox.1"):
    a, b = med_round("one_mox"), med_round("one_zip")
    row("one path out of the kernel archive vs `unzip` of it out of `zip -r -1`", ratio(a, b),
        secs(a, b), "<= 2x", "<= 1x")
if mib("add_1"):
    def m(key):
        v = mib(key)
        return spread(v, " MiB", ".0f") if v else "-"
    row("peak memory of add, `-j 1` / all cores", f"{m('add_1')} / {m('add_all')}", "", "<= 48 MiB", "<= 16 MiB")
    ext = f"{m('extract_1')} / {m('extract_all')}" if ext_jobs else m("extract_1")
    row("peak memory of extract" + (", `-j 1` / all cores" if ext_jobs else ""), ext, "", "<= 32 MiB", "<= 16 MiB")
for kind, what in (("kernel", "the tree's .c files"), ("words", "pseudo-random words")):
    if not have(f"ex_mox.{kind}.1"):
        continue
    method = open(f"{res}/method.{kind}").read().strip()
    packed, z, sha = open(f"{res}/size.{kind}").read().split()
    packed, z = int(packed), int(z)
    a, b = med_round(f"ex_mox.{kind}"), med_round(f"ex_z.{kind}")
    row(f"extract one 30 MB squeezed entry ({what}; entry {method}) vs `compress -d` of `-b 12`, the worker",
        ratio(a, b), secs(a, b), "<= 0.25x (4x faster), one core", "")
    a, b = med_round(f"ex_o.{kind}"), med_round(f"ex_oz.{kind}")
    row(f"same, the launcher's own decoding (`extract -O`)", ratio(a, b), secs(a, b, f"ex_o.{kind}"), "",
        "<= 0.125x (8x faster) on 4 cores")
    a, b = med_round(f"sq_mox.{kind}"), med_round(f"sq_z.{kind}")
    row(f"squeeze one 30 MB file ({what}) vs `compress -b 12`; archive {packed:,} bytes "
        f"(SHA-256 {sha}...), .Z {z:,}",
        ratio(a, b), secs(a, b), "hold (about 1.0x)", "<= 0.77x (1.3x faster), same bytes")
cmps = sorted(p for p in glob.glob(f"{res}/*.cmp") if not p.endswith("/wrapped.cmp"))
if cmps:
    seen = []
    for p in cmps:
        lines = [l.strip() for l in open(p) if l.strip()]
        j = os.path.basename(p)[:-4]
        bad = [l for l in lines if l != "identical"]
        seen.append(f"-j {j if j != 'all' else cores}: " + (bad[0] if bad else f"identical ({len(lines)} of {len(lines)})"))
    row("archive bytes `-j N` vs `-j 1` (the tree index's date and time excepted)", "; ".join(seen), "",
        "identical", "")
w1, w2 = mib("mox1"), mib("mox2")
if w1 or w2:
    def wk(v):
        return f"{max(v):.1f} MiB (median {statistics.median(v):.1f}, {len(v)} runs)" if v else "-"
    wrapped = f"{res}/wrapped.cmp"
    note = ""
    if os.path.exists(wrapped):
        note = "; the wrapped add's archive: " + open(wrapped).read().strip()
    row("peak memory per worker, mox1 (add) / mox2 (extract)", f"{wk(w1)} / {wk(w2)}{note}", "", "<= 4 MiB", "")

load = [l.split("load average:")[-1].strip() for l in open(f"{res}/load")]
where = [l.strip() for l in open(f"{res}/where")]
print(f"mox of the work tree at {where[0].split(' ', 1)[1]} (the build in BUILD is taken as it is); {where[1]}.")
print(f"Load average (1, 5, 15 min) at the start {load[0]}, at the end {load[-1]}.")
print(f"{rounds} rounds; a ratio is mox / peer, the median of the rounds with the lowest and highest; "
      f"times are the medians; {cores} cores in the affinity mask.")
print()
print("| measure | mox / peer | mox / peer time (mox cpu / wall) | goal | stretch |")
print("|---|---|---|---|---|")
print("\n".join(rows))
PY
