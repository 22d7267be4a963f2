#!/usr/bin/env bash
# Builds and runs every test, after a check that every C++ and Java file is
# formatted as .clang-format says (a second; scripts/check-format.sh --fix
# mends it): the full suite on a normal build; the Debian
# package built, installed (dpkg -i: this changes the machine, as CI's fresh
# one may be changed), used and removed; the native tests (and the ALSA guest
# suite) under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, LeakSanitizer checking the first; when Apple's SDK is at
# hand the macOS cross-build and the jar for every desktop
# (scripts/all-platforms.sh); two builds of the commit in two folders,
# compared byte for byte (scripts/check-reproducible.sh); last the fuzzers
# for a short run. Each build
# is a preset of CMakePresets.json; the three test builds share one cache of
# the ALSA test guest's kernel. CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL bound the jobs, by default one per processor.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

echo "== format"
bash scripts/check-format.sh

# Every ctest run's closing line is kept, so that the last line of all adds
# them up. `set -e` stops at the first failing run.
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
run_ctest() {
  ctest "$@" 2>&1 | tee >(grep -E 'tests passed, [0-9]+ tests? failed out of' >> "$summary")
  return "${PIPESTATUS[0]}"
}

echo "== full suite"
bash scripts/build.sh test
run_ctest --preset test -j"$jobs"

echo "== Debian package: built, lintian-checked, installed, devices listed from it, removed"
bash scripts/package.sh
bash tests/packaging/check-installed-package.sh build/package/libtessmidi-java_*.deb

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh asan
run_ctest --preset asan -j"$jobs"

echo "== native tests under ThreadSanitizer"
bash scripts/build.sh tsan
run_ctest --preset tsan -j"$jobs"

echo "== the jar for every desktop: macOS cross-build (x86_64, arm64, universal), linux-aarch64 (under qemu)"
if bash scripts/macos-cross.sh --sdk >/dev/null 2>&1; then
  bash scripts/all-platforms.sh
else
  echo "macOS cross-build and the jar for every desktop skipped: no Apple SDK (VELKOR_APPLE_SDK, by default ../shared/apple-sdk/MacOSX11.3.sdk)"
fi

echo "== reproducible: the commit built in two folders, every shipped file compared"
bash scripts/check-reproducible.sh

echo "== fuzzers, short run"
bash scripts/fuzz.sh 20

sleep 1  # the last tee's grep may still be writing
awk '{ failed += $4; total += $NF } END { printf "all suites: %d passed, %d failed\n", total - failed, failed }' "$summary"
