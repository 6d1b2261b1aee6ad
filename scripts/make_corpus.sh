#!/usr/bin/env bash
# Builds the codec benchmark corpora into bench/corpus/ (not committed):
#   text.bin    about 30 MB of text: the manual pages (unpacked), topped up
#               from /usr/include headers;
#   binary.bin  about 30 MB of executables and libraries from /usr/bin and
#               /usr/lib;
#   random.bin  16 MB of random bytes.
# Files are taken in sorted order, so the corpora are the same on one host.
set -euo pipefail
cd "$(dirname "$0")/.."
out=bench/corpus
mkdir -p "$out"
mb=$((1024 * 1024))
text_size=$((30 * mb))
binary_size=$((30 * mb))

{
    find /usr/share/man -type f -name '*.gz' 2>/dev/null | LC_ALL=C sort | xargs -r zcat -f 2>/dev/null || true
    find /usr/share/man -type f ! -name '*.gz' 2>/dev/null | LC_ALL=C sort | xargs -r cat 2>/dev/null || true
    find /usr/include -type f 2>/dev/null | LC_ALL=C sort | xargs -r cat 2>/dev/null || true
} | head -c "$text_size" > "$out/text.bin"

{
    find /usr/bin /usr/lib -type f \( -perm -u+x -o -name '*.so*' \) -size +8k 2>/dev/null |
        LC_ALL=C sort | xargs -r cat 2>/dev/null || true
} | head -c "$binary_size" > "$out/binary.bin"

head -c $((16 * mb)) /dev/urandom > "$out/random.bin"

ls -l "$out"/*.bin
