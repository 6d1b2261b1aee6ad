#!/usr/bin/env bash
# Installs what building and testing MOX needs on a Debian machine, when it is
# missing. Safe to run again: nothing is installed twice.
#
#   scripts/deps.sh [--bench]
# --bench also installs what the benchmarks of bench/ compare mox with and run
# on (zip, unzip, GNU time, and the 130 MB kernel source of
# bench/cores_bench.sh); CI runs without it.
set -euo pipefail

packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libncurses-dev tmux ncompress zsh fish man-db
          python3-jsonschema lintian)
if [ "${1:-}" = --bench ]; then
    packages+=(zip unzip time linux-source-6.1)
elif [ $# -gt 0 ]; then
    echo "usage: $0 [--bench]" >&2
    exit 2
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
