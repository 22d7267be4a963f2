#!/usr/bin/env bash
# Builds and runs every test: the full suite on a normal build, then the
# native tests under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer. LeakSanitizer checks the AddressSanitizer run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== full suite"
bash scripts/build.sh test -DVELKOR_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure --timeout 600 -j"$jobs"

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh asan -DVELKOR_TESTS=ON -DVELKOR_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --test-dir build/asan --output-on-failure --timeout 600 -j"$jobs" -L sanitize

echo "== native tests under ThreadSanitizer"
bash scripts/build.sh tsan -DVELKOR_TESTS=ON -DVELKOR_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir build/tsan --output-on-failure --timeout 600 -j"$jobs" -L sanitize

echo "== fuzzers, short run"
bash scripts/fuzz.sh 20
