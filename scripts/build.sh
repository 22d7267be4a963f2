#!/usr/bin/env bash
# Configures and builds into build/DIR with the given CMake options.
# Usage: scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir="build/$1"
shift
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
