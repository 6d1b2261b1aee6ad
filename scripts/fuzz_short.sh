#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target briefly (seconds each,
# default 30) from its committed corpus. The targets run side by side, each
# a single process, so that the whole run takes about SECONDS however many
# targets there are (at most one per processor at a time).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=(build/fuzz/bin/fuzz_*)
slots=$(nproc)
running=0
for target in "${targets[@]}"; do
    name=$(basename "$target")
    mkdir -p "$work/$name"
    [ -d "fuzz/corpus/${name#fuzz_}" ] && cp -r "fuzz/corpus/${name#fuzz_}/." "$work/$name/"
    echo "fuzzing $name for ${seconds}s"
    ( "$target" -max_total_time="$seconds" -print_final_stats=0 "$work/$name" \
          >"$work/$name.log" 2>&1 && touch "$work/$name.ok" ) &
    running=$((running + 1))
    if ((running >= slots)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true
failed=0
for target in "${targets[@]}"; do
    name=$(basename "$target")
    if [ ! -e "$work/$name.ok" ]; then
        echo "$name failed:"
        tail -50 "$work/$name.log"
        failed=1
    fi
done
echo "fuzz targets run: ${#targets[@]}"
exit "$failed"
