#!/usr/bin/env bash
# Configures and builds with one of the presets of CMakePresets.json (release,
# test, asan, tsan, fuzz, bench, package, the cross-builds), into the folder
# the preset names (build/PRESET, mostly). CMake options after the preset add
# to it or override it; targets after --target limit the build to them.
# A name that is no preset configures build/NAME with the options alone.
# Builds with CMAKE_BUILD_PARALLEL_LEVEL jobs, by default one per processor.
# Usage: scripts/build.sh PRESET [cmake options...] [--target TARGET...]
#        scripts/build.sh all-platforms   the jar for every desktop (scripts/all-platforms.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ "$1" == all-platforms && $# -eq 1 ]]; then
  exec bash scripts/all-platforms.sh
fi
name="$1"
shift
options=()
targets=()
while (($# > 0)); do
  if [[ "$1" == --target ]]; then
    shift
    targets+=("$@")
    break
  fi
  options+=("$1")
  shift
done
jobs=(-j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}")
[[ ${#targets[@]} -gt 0 ]] && jobs+=(--target "${targets[@]}")

if cmake --list-presets=configure 2>/dev/null | grep -q "^  \"$name\""; then
  cmake --preset "$name" "${options[@]}" >/dev/null
  cmake --build --preset "$name" "${jobs[@]}"
else
  cmake -S . -B "build/$name" "${options[@]}" >/dev/null
  cmake --build "build/$name" "${jobs[@]}"
fi
