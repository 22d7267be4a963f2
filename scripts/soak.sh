#!/usr/bin/env bash
# The soak: builds the test tree and runs the soak program for a set number
# of minutes (default 10) over the built-in bus and, where jackd is
# installed, a loop through a JACK server of its own that is killed and
# started again mid-stream KILLS times (default 20).
# Usage: scripts/soak.sh [MINUTES] [KILLS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
minutes="${1:-10}"
kills="${2:-20}"
bash scripts/install-deps.sh build tests
bash scripts/build.sh test --target soak >/dev/null
jack=()
if command -v jackd >/dev/null; then jack=(--jack --jack-kills "$kills"); fi
exec build/test/tests/soak/soak "$minutes" "${jack[@]}"
