#!/usr/bin/env bash
# Configures and builds into build/DIR with the given CMake options.
# Usage: scripts/build.sh DIR [cmake options...]
#        scripts/build.sh all-platforms   the jar for every desktop (scripts/all-platforms.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ "$1" == all-platforms && $# -eq 1 ]]; then
  exec bash scripts/all-platforms.sh
fi
dir="build/$1"
shift
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
