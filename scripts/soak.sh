#!/usr/bin/env bash
# The soak: builds the test tree and runs the soak program for a set number
# of minutes (default 10) over every route it finds (the built-in bus, and
# the loops of the backends that run here).
# Usage: scripts/soak.sh [MINUTES]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
minutes="${1:-10}"
bash scripts/install-deps.sh
cmake -S . -B build/test -DVELKOR_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j4 --target soak >/dev/null
exec build/test/tests/soak/soak "$minutes"
