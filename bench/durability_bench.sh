#!/usr/bin/env bash
# The cost of durability: `mox add` of 1,000 small files and of one large
# file (stored), each into a new archive, with the launcher's sync at the end
# of the run (after: as mox is) and without it (before: fsync and fdatasync
# made no-ops by a preloaded library, built here, that only the launcher
# sees). Both run side by side, one of each per round; prints the best wall
# time of each and after/before.
#
#   bench/durability_bench.sh [BUILD_DIR] [ROUNDS] [SIZE_MB]
#     BUILD_DIR  build tree with bin/mox (default build/release)
#     ROUNDS     rounds, the best counts (default 5)
#     SIZE_MB    size of the large file (default 256)
#
# The work directory is made under ${TMPDIR:-/tmp}, which should be a disk
# (a sync on tmpfs costs nothing). Before each timed run the archive of the
# run before is removed and `sync` writes back whatever is dirty, untimed, so
# that no run pays for another's write-back.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-5}
size_mb=${3:-256}
source bench/race.sh
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/mox" ] || { echo "missing $bin/mox (cmake --workflow --preset release)" >&2; exit 1; }
ldd "$bin/mox" | grep -q 'libc\.so' ||
    { echo "$bin/mox is not linked to the shared C library: the no-sync library cannot reach it" >&2; exit 1; }
command -v cc >/dev/null || { echo "a C compiler (cc) is needed for the no-sync library" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mox-durability.XXXXXX")
trap 'rm -rf "$work"' EXIT
fs_type=$(stat -f -c %T "$work")
[ "$fs_type" = tmpfs ] && echo "note: $work is on tmpfs, where a sync costs nothing" >&2

cat >"$work/nosync.c" <<'EOF'
/* fsync and fdatasync that do nothing: the launcher without its syncs. */
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
EOF
cc -shared -fPIC -O2 -o "$work/nosync.so" "$work/nosync.c"

mkdir "$work/small" "$work/large"
awk -v dir="$work/small" 'BEGIN {
    for (i = 0; i < 1000; i++) {
        f = sprintf("%s/F%04d.TXT", dir, i); n = 1000 + (i * 37) % 3000; s = ""
        while (length(s) < n) s = s "line " i " of the small files, " length(s) "\n"
        printf "%s", substr(s, 1, n) > f; close(f)
    }
}'
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/large/BIG.DAT"
cat "$work"/small/* "$work/large/BIG.DAT" >/dev/null

add() { # key dir [--store]: one add into a new archive, before or after
    local key=$1 dir=$2
    shift 2
    local preload=()
    [[ $key == before* ]] && preload=(env LD_PRELOAD="$work/nosync.so")
    race "$key" 'rm -f "$work/T.ARK"; sync' \
        "${preload[@]}" "$bin/mox" add -C "$dir" "$work/T.ARK" "$@" </dev/null >/dev/null
}

for ((r = 0; r < rounds; r++)); do
    # Alternate which side goes first, so that neither always follows the other.
    if ((r % 2 == 0)); then
        add before_small "$work/small"
        add after_small "$work/small"
        add before_large "$work/large" --store
        add after_large "$work/large" --store
    else
        add after_small "$work/small"
        add before_small "$work/small"
        add after_large "$work/large" --store
        add before_large "$work/large" --store
    fi
done
"$bin/mox" test "$work/T.ARK" >/dev/null || { echo "the last archive does not test sound" >&2; exit 1; }

printf 'work directory on %s, best of %d rounds\n' "$fs_type" "$rounds"
printf '%-26s %10s %10s %8s\n' case before_s after_s after/before
printf '%-26s %10.3f %10.3f %8s\n' "1000 small files" "${best[before_small]}" \
    "${best[after_small]}" "$(ratio "${best[after_small]}" "${best[before_small]}")"
printf '%-26s %10.3f %10.3f %8s\n' "one ${size_mb} MB file (--store)" "${best[before_large]}" \
    "${best[after_large]}" "$(ratio "${best[after_large]}" "${best[before_large]}")"
