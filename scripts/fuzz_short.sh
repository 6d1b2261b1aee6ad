#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target briefly (seconds each,
# default 30) from its committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
ran=0
for target in build/fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/${name#fuzz_}" ] && cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/"
    echo "fuzzing $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
        tail -50 "$corpus.log"; exit 1; }
    rm -rf "$corpus" "$corpus.log"
    ran=$((ran + 1))
done
echo "fuzz targets run: $ran"
