#!/usr/bin/env bash
# Builds MOX and runs the whole test suite twice: in the release build (then
# the long tests, label long) and under AddressSanitizer + UBSan (any report
# fails the run). Then a short run of each fuzz target (clang, libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
# The long tests (label long, tens of seconds: 100,000 files through one
# archive), in the release build only.
ctest --preset long

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

if [ "${MOX_SKIP_FUZZ:-0}" != 1 ]; then
    bash scripts/fuzz_short.sh
fi
