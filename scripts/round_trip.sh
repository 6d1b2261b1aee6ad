#!/usr/bin/env bash
# The round trip the README promises, with the mox program given: an archive
# from a handful of sample files (some stored, some squeezed) is listed,
# tested and extracted into a fresh folder, and every byte and date is
# compared. Exit status 0 when all came back the same.
#
# Usage: scripts/round_trip.sh MOX   (the path of the mox program)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mox=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/out"
cd "$work/src"
# Sample files: text that squeezes well, a small note that is always stored,
# random bytes that do not squeeze, and an empty file.
cp "$root/README.md" README.MD
seq 1 20000 > NUMBERS.TXT
printf 'a short note\n' > NOTE.TXT
head -c 100000 /dev/urandom > RANDOM.BIN
: > EMPTY.DAT
touch -d '1999-12-31 23:59:58' NOTE.TXT

echo "== mox add (stored): NOTE.TXT EMPTY.DAT"
"$mox" add --store DEMO.ARK NOTE.TXT EMPTY.DAT
echo "== mox add (squeezed): the rest"
"$mox" add --squeeze DEMO.ARK README.MD NUMBERS.TXT RANDOM.BIN
echo "== mox list"
"$mox" list DEMO.ARK
echo "== mox test"
"$mox" test DEMO.ARK
echo "== mox extract into a fresh folder"
"$mox" extract -C "$work/out" DEMO.ARK

status=0
for f in README.MD NUMBERS.TXT NOTE.TXT RANDOM.BIN EMPTY.DAT; do
    if ! cmp -s "$f" "../out/$f"; then echo "DIFFERENT BYTES: $f"; status=1; fi
    # DOS times have a two-second resolution: compare at that grain.
    a=$(( $(stat -c %Y "$f") / 2 )); b=$(( $(stat -c %Y "../out/$f") / 2 ))
    if [ "$a" != "$b" ]; then echo "DIFFERENT DATE: $f"; status=1; fi
done
[ "$status" = 0 ] && echo "round trip: every byte and date the same"
exit "$status"
