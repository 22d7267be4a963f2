#!/usr/bin/env bash
# The first run on a real Mac, in one command (docs/macos.md). Needs Xcode's
# command-line tools (xcode-select --install), CMake and a JDK (17 or later);
# for the JUnit suites also JUnit's console launcher (its standalone jar,
# named by JUNIT_CONSOLE_JAR), without which they are skipped.
#
#   1. builds natively into build/mac-check (a test configuration: warnings
#      are errors) and checks the library's code signature with codesign;
#   2. runs the suites that can run on a Mac (the JVM loading the library,
#      the loader's choice of file) with ctest;
#   3. plugs a virtual source in and out (a second JVM's MIDISourceCreate)
#      and checks that our notify proc, DeviceWatcher and a fresh listing all
#      see it come and go; sends a note through the IAC driver's "Bus 1" and
#      back, if that bus is enabled (tests/mac/src/tessmidi/MacCheck.java);
#   4. prints one summary line, and exits with 1 if anything failed.
#
#   Usage: scripts/mac-check.sh
#          scripts/mac-check.sh --cross   (on Linux, with Apple's SDK: the same configure
#                                          and build with the cross toolchain, and the
#                                          check program compiled; nothing runs)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
cross=false
[[ "${1:-}" == --cross ]] && cross=true
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-4}"
results=()
failures=0
# Written for the bash that macOS ships (3.2): no ${x,,}, and an empty
# array is expanded as ${a[@]+"${a[@]}"} under set -u.
note() {  # note OK|FAIL|SKIP WHAT
  case "$1" in
    OK) results+=("$2 ok") ;;
    SKIP) results+=("$2 skipped") ;;
    *) results+=("$2 FAILED") failures=$((failures + 1)) ;;
  esac
  echo "$1 $2"
}
need() { command -v "$1" >/dev/null || { echo "mac-check: $1 is missing ($2)" >&2; exit 2; }; }

if $cross; then
  build=build/mac-check-cross
  sdk=$(bash scripts/macos-cross.sh --sdk)
  configure=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/macos-cross.cmake" -DCMAKE_OSX_ARCHITECTURES=arm64
    -DVELKOR_APPLE_SDK="$sdk")
else
  [[ "$(uname -s)" == Darwin ]] || { echo "mac-check: runs on a Mac (or with --cross on Linux)" >&2; exit 2; }
  need xcrun "Xcode's command-line tools: xcode-select --install"
  need cmake "CMake 3.25 or later"
  need javac "a JDK 17 or later"
  build=build/mac-check
  configure=()
fi
need java "a JDK 17 or later"

# 1. The build, as the test configuration makes it.
junit=()
tests=OFF
if [[ -n "${JUNIT_CONSOLE_JAR:-}" && -f "${JUNIT_CONSOLE_JAR}" ]]; then
  junit=(-DJUNIT_CONSOLE_JAR="$JUNIT_CONSOLE_JAR")
  tests=ON
elif $cross && [[ -f /usr/share/java/junit-platform-console-standalone.jar ]]; then
  tests=ON
fi
rm -rf "$build"
if cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_WERROR=ON -DVELKOR_TESTS="$tests" \
  ${junit[@]+"${junit[@]}"} ${configure[@]+"${configure[@]}"} >"$build.configure.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1; then
  note OK "build"
else
  cat "$build.configure.log" "$build.build.log" 2>/dev/null | tail -n 40
  note FAIL "build"
  echo "mac-check: FAIL: ${results[0]}"
  exit 1
fi
library="$build/libVelkorMidiJNILib.jnilib"
if $cross; then
  if bash scripts/check-macos-library.sh "$library" "$build/jni-headers" arm64 >/dev/null; then
    note OK "signature"
  else
    note FAIL "signature"
  fi
elif codesign --verify --verbose "$library" 2>/dev/null; then
  note OK "signature"
else
  note FAIL "signature"
fi

# 2. The suites that run on a Mac.
if $cross; then
  note SKIP "suites (cross-built: $(cd "$build" && ctest -N | sed -n 's/^Total Tests: //p') would run)"
elif [[ "$tests" == ON ]]; then
  if ctest --test-dir "$build" --output-on-failure >"$build.ctest.log" 2>&1; then
    note OK "suites ($(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$build.ctest.log" | sed 's/.* //') tests)"
  else
    tail -n 40 "$build.ctest.log"
    note FAIL "suites"
  fi
else
  note SKIP "suites (set JUNIT_CONSOLE_JAR to JUnit's console launcher jar)"
fi

# 3. Devices that come and go, and the IAC bus, through the jar as users load it.
classes="$build/mac-check-classes"
mkdir -p "$classes"
if javac --release 8 -Xlint:-options -d "$classes" -cp "$build/tessmidi.jar" tests/mac/src/tessmidi/MacCheck.java; then
  if $cross; then
    note SKIP "devices come and go, IAC Bus 1 (compiled; they run on a Mac)"
  elif java -cp "$build/tessmidi.jar:$classes" tessmidi.MacCheck | tee "$build.java.log"; then
    note OK "$(tail -n 1 "$build.java.log" | sed 's/^mac-check java: //')"
  else
    note FAIL "$(tail -n 1 "$build.java.log" | sed 's/^mac-check java: //')"
  fi
else
  note FAIL "the check program does not compile"
fi

# 4. One line.
summary="${results[0]}"
for result in "${results[@]:1}"; do summary="$summary; $result"; done
if [[ "$failures" -eq 0 ]]; then
  echo "mac-check: PASS: $summary"
else
  echo "mac-check: FAIL ($failures): $summary"
  exit 1
fi
