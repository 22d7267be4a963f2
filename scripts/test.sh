#!/usr/bin/env bash
# Builds and runs every test, after a check that every C++ and Java file is
# formatted as .clang-format says (a second; scripts/check-format.sh --fix
# mends it) and one that every file and function docs/architecture.md names
# exists (scripts/check-architecture.sh): the full suite on a normal build; the Debian
# package built, installed (dpkg -i: this changes the machine, as CI's fresh
# one may be changed), used and removed; the native tests (and the ALSA guest
# suite) under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, LeakSanitizer checking the first; the cross-builds: the
# linux-aarch64 library and the natives' tests under qemu, and where Apple's
# SDK is at hand the macOS library too, all in the jar for every desktop
# (scripts/all-platforms.sh); two builds of the commit in two folders,
# compared byte for byte (scripts/check-reproducible.sh); last the fuzzers
# for a short run. Each build
# is a preset of CMakePresets.json; the three test builds share one cache of
# the ALSA test guest's kernel. CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL bound the jobs, by default one per processor.
#
# The totals come from the runners' own result files (build/test-results/),
# read by scripts/TestSummary.java: a line per stage, the reasons of what was
# skipped, and last "total: N passed, N failed, N skipped". `set -e` stops at
# the first stage that fails; the summary of what ran is printed all the same.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
bash scripts/install-deps.sh build tests
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

results="$root/build/test-results"
rm -rf "$results"
mkdir -p "$results"
manifest="$results/manifest.tsv"
: >"$manifest"
trap 'java scripts/TestSummary.java "$manifest" || echo "the summary could not be made from $results" >&2' EXIT

# run_ctest STAGE PRESET: CTest writes a JUnit file; the JUnit suites it runs
# leave their own reports in build/PRESET/junit-reports, cleared first.
run_ctest() {
  rm -rf "build/$2/junit-reports"
  printf 'ctest\t%s\t%s\t%s\n' "$1" "$results/$2.xml" "$root/build/$2/junit-reports" >>"$manifest"
  ctest --preset "$2" -j"$jobs" --output-junit "$results/$2.xml"
}
# check STAGE NAME COMMAND...: a check that a script makes, passed or failed.
check() {
  local stage="$1" name="$2"
  shift 2
  if "$@"; then
    printf 'check\t%s\t%s\tpassed\n' "$stage" "$name" >>"$manifest"
  else
    printf 'check\t%s\t%s\tfailed\n' "$stage" "$name" >>"$manifest"
    return 1
  fi
}

echo "== format"
check format "every C++ and Java file as .clang-format says" bash scripts/check-format.sh

echo "== architecture map"
check "architecture map" "every file and function docs/architecture.md names is in the tree" \
  bash scripts/check-architecture.sh

echo "== full suite"
bash scripts/build.sh test
run_ctest "full suite" test

echo "== Debian package: built, lintian-checked, installed, devices listed from it, removed"
package_check() {
  bash scripts/package.sh && bash tests/packaging/check-installed-package.sh build/package/libtessmidi-java_*.deb
}
check "Debian package" "built, lintian-checked, installed, used and removed" package_check

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh asan
run_ctest asan asan

echo "== native tests under ThreadSanitizer"
bash scripts/build.sh tsan
run_ctest tsan tsan

echo "== cross-builds: linux-aarch64 (under qemu), macOS (against Apple's SDK), the jar for every desktop"
cross="cross-builds"
if bash scripts/macos-cross.sh --sdk >/dev/null 2>&1; then
  check "$cross" "the jar for every desktop: built, its libraries checked, run on linux-x86_64 and linux-aarch64" \
    bash scripts/all-platforms.sh
else
  printf 'check\t%s\t%s\tskipped\t%s\n' "$cross" "the macOS library (x86_64, arm64, universal)" \
    "no Apple SDK (VELKOR_APPLE_SDK, by default ../shared/apple-sdk/MacOSX11.3.sdk)" >>"$manifest"
  echo "the macOS cross-build skipped: no Apple SDK (VELKOR_APPLE_SDK, by default ../shared/apple-sdk/MacOSX11.3.sdk)"
  check "$cross" "the jar for Linux: built, its libraries checked, run on linux-x86_64 and linux-aarch64" \
    bash scripts/all-platforms.sh --without-macos
fi
for folder in build/all-platforms/junit-reports/*/; do
  [[ -d "$folder" ]] && printf 'junit\t%s\t%s\n' "$cross" "$root/$folder" >>"$manifest"
done

echo "== reproducible: the commit built in two folders, every shipped file compared"
check reproducible "two builds of the commit in two folders, every shipped file alike byte for byte" \
  bash scripts/check-reproducible.sh

echo "== fuzzers, short run"
check fuzzers "three libFuzzer targets and the Java assembler, 20 s each, no finding" bash scripts/fuzz.sh 20
