#!/usr/bin/env bash
# Builds the one tessmidi.jar for every desktop, build/all-platforms/tessmidi.jar,
# and checks what it carries. It holds, each with its SHA-256:
#   tessmidi/native/linux-x86_64/   this machine's build
#   tessmidi/native/linux-aarch64/  cross-built with g++-aarch64-linux-gnu
#   tessmidi/native/macos/          universal (Intel and Apple silicon), cross-built
#                                   against Apple's SDK by scripts/macos-cross.sh
# Then: the loader's choice for each of the four systems finds its library
# and digest in the jar, and nothing else is there; each library is built for
# its processor; the jar copied alone into an empty folder loads its own
# library here and plays through "Bus 1"; and under qemu-user, with Debian's
# arm64 JVM, the same for linux-aarch64, where the natives' tests run too.
# With --without-macos (what scripts/test.sh runs where Apple's SDK is not at
# hand) the jar carries the two Linux libraries only, and everything else is
# checked as before. The JUnit runs leave their reports in
# build/all-platforms/junit-reports/, one folder each.
#   Usage: scripts/all-platforms.sh [--without-macos]   (also: scripts/build.sh all-platforms)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
macos=1
[[ "${1:-}" == --without-macos ]] && macos=0
bash scripts/install-deps.sh build tests cross
# This machine's own build is the linux-x86_64 library; the others are cross-built.
[[ "$(uname -m)" == x86_64 ]] || { echo "the jar for every desktop is built on x86_64 Linux" >&2; exit 1; }
if ((macos)); then
  bash scripts/macos-cross.sh --sdk >/dev/null ||
    { echo "the jar for every desktop needs Apple's SDK for its macOS library (or --without-macos)" >&2; exit 1; }
  echo "-- macOS"
  bash scripts/macos-cross.sh
fi
echo "-- linux-aarch64"
bash scripts/build.sh linux-aarch64
carried="Linux:amd64,Linux:aarch64"
if ((macos)); then
  echo "-- linux-x86_64 and the jar (the preset names the other two libraries)"
  bash scripts/build.sh all-platforms --target tessmidi
  carried="$carried,Mac OS X:x86_64,Mac OS X:aarch64"
else
  echo "-- linux-x86_64 and the jar, with the linux-aarch64 library beside its own"
  bash scripts/build.sh all-platforms "-DVELKOR_JAR_NATIVES=linux-aarch64=$root/build/linux-aarch64/libVelkorMidiJNILib.so" \
    --target tessmidi
fi
jar="$root/build/all-platforms/tessmidi.jar"
reports="$root/build/all-platforms/junit-reports"
rm -rf "$reports"

echo "-- what the jar carries"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
junit=/usr/share/java/junit-platform-console-standalone.jar
mkdir "$work/classes"
javac -d "$work/classes" -cp "$junit:$jar" tests/java/loader/src/tessmidi/EmbeddedLibraryTest.java
java -Dtessmidi.carried="$carried" -jar "$junit" \
  --class-path "$work/classes:$jar" --select-class tessmidi.EmbeddedLibraryTest --reports-dir "$reports/carried" \
  --disable-banner --details=summary --fail-if-no-tests >"$work/carried.log" 2>&1 ||
  { cat "$work/carried.log"; exit 1; }
grep -E 'tests (successful|failed)' "$work/carried.log"

(cd "$work" && mkdir unpacked && cd unpacked && jar xf "$jar" tessmidi/native)
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
check_elf() {  # check_elf FOLDER MACHINE BUILT
  local library="$work/unpacked/tessmidi/native/$1/libVelkorMidiJNILib.so"
  [[ "$(machine "$library")" == "$2" ]] || { echo "$1: built for $(machine "$library"), not $2" >&2; exit 1; }
  cmp -s "$library" "$3" || { echo "$1: not the library of $3" >&2; exit 1; }
  echo "$1: $2, the library of $(dirname "$3")"
}
check_elf linux-x86_64 "Advanced Micro Devices X86-64" build/all-platforms/libVelkorMidiJNILib.so
check_elf linux-aarch64 AArch64 build/linux-aarch64/libVelkorMidiJNILib.so
if ((macos)); then
  bash scripts/check-macos-library.sh "$work/unpacked/tessmidi/native/macos/libVelkorMidiJNILib.jnilib" \
    build/all-platforms/jni-headers x86_64 arm64
fi

# The jar alone in a folder, as users get it: nothing beside it, no
# java.library.path; the demo plays a song through "Bus 1" and reads it back.
mkdir "$work/alone"
cp "$jar" "$work/alone/"
echo "-- linux-x86_64: the lone jar's round trip through \"Bus 1\""
(cd "$work/alone" && java -jar tessmidi.jar demo --tempo 50)

# linux-aarch64 under qemu-user: the JVM is Debian's arm64 one. Without a
# binfmt handler (none is registered here) a process under qemu cannot start
# another arm64 program, so the natives' suite runs without ChildJvmTest,
# whose cases each start a child JVM.
arm64_java=$(dpkg -L openjdk-17-jre-headless:arm64 2>/dev/null | grep '/bin/java$' || true)
if [[ -z "$arm64_java" ]] || ! command -v qemu-aarch64 >/dev/null; then
  echo "linux-aarch64 under qemu: no qemu-user or openjdk-17-jre-headless:arm64 (scripts/packages/cross.txt)" >&2
  exit 1
fi
aarch64_java=(qemu-aarch64 "$arm64_java")
echo "-- linux-aarch64 under qemu: the lone jar's round trip through \"Bus 1\""
(cd "$work/alone" && "${aarch64_java[@]}" -jar tessmidi.jar demo --tempo 50)
echo "-- linux-aarch64 under qemu: the natives' tests"
mkdir "$work/natives"
javac -d "$work/natives" -cp "$junit:$jar" tests/java/natives/src/tessmidi/*.java tests/java/support/src/tessmidi/support/*.java
run=0
for selection in "--select-class tessmidi.LoadTest" \
  "--scan-class-path $work/natives --exclude-classname tessmidi.LoadTest|tessmidi.ChildJvmTest"; do
  run=$((run + 1))
  # shellcheck disable=SC2086 # the selection is words on purpose
  "${aarch64_java[@]}" -Xss4m -Djava.library.path="$root/build/linux-aarch64" -jar "$junit" \
    --class-path "$work/natives:$jar" $selection --reports-dir "$reports/aarch64-natives-$run" \
    --disable-banner --details=summary --fail-if-no-tests \
    >"$work/natives.log" 2>&1 || { cat "$work/natives.log"; exit 1; }
  grep -E 'tests (successful|failed)' "$work/natives.log"
done
