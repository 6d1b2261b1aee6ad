#!/usr/bin/env bash
# The main job on a fresh machine: builds MOX, creates an archive from a
# handful of sample files (some stored, some squeezed), lists it, tests it,
# extracts it into a fresh folder and compares every byte and date
# (scripts/round_trip.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh
cmake --workflow --preset release >/dev/null
exec bash scripts/round_trip.sh "$root/build/release/bin/mox"
