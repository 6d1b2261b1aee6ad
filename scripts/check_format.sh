#!/usr/bin/env bash
# Fails when a tracked C++ source or header differs from what the repository's
# .clang-format makes of it, and names the files. `clang-format -i FILE`
# mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
    echo "not formatted by .clang-format (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1)):"
    printf '  %s\n' "${bad[@]}"
    exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
