#!/usr/bin/env bash
# The main job: builds the library and the jar, then plays real MIDI files
# through the built-in bus and reports what came back.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh build
bash scripts/build.sh release >/dev/null
exec java -jar build/release/tessmidi.jar demo "$@"
