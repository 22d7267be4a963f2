#!/usr/bin/env bash
# Cross-builds the library for macOS against Apple's SDK: build/macos-x86_64
# (macOS 10.13 and later), build/macos-arm64 (11.0 and later, with the test
# configuration, which configures and builds as on a Mac), and the universal
# build/macos-universal/libVelkorMidiJNILib.jnilib joined from the two; checks
# all three with scripts/check-macos-library.sh, and that the check refuses
# an arm64 library relinked without its signature, and where `cmake --install`
# puts the library and the jar. Any compiler or linker
# warning fails the build.
#
# The SDK: VELKOR_APPLE_SDK, by default ../shared/apple-sdk/MacOSX11.3.sdk
# beside the source tree.
#   Usage: scripts/macos-cross.sh         build and check
#          scripts/macos-cross.sh --sdk   print the SDK's path; fail if there is none
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
sdk="${VELKOR_APPLE_SDK:-$PWD/../shared/apple-sdk/MacOSX11.3.sdk}"
if [[ ! -d "$sdk/System/Library/Frameworks/CoreMIDI.framework" ]]; then
  echo "no Apple SDK at $sdk (set VELKOR_APPLE_SDK)" >&2
  exit 1
fi
sdk="$(cd "$sdk" && pwd)"
if [[ "${1:-}" == "--sdk" ]]; then
  echo "$sdk"
  exit 0
fi

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
for arch in x86_64 arm64; do
  # A fresh tree each time, so that every unit is compiled and shows its warnings.
  rm -rf "build/macos-$arch"
  bash scripts/build.sh "macos-$arch" -DVELKOR_APPLE_SDK="$sdk" 2>&1 | tee "$log" | grep -iE 'warning|error' || true
  [[ "${PIPESTATUS[0]}" -eq 0 ]] || { cat "$log"; exit 1; }
  if grep -qi 'warning' "$log"; then echo "the macOS $arch build warns" >&2; exit 1; fi
  bash scripts/check-macos-library.sh "build/macos-$arch/libVelkorMidiJNILib.jnilib" "build/macos-$arch/jni-headers" "$arch"
done
bash tests/packaging/check-unsigned-arm64-refused.sh build/macos-arm64
bash tests/packaging/check-macos-install-layout.sh build/macos-arm64

lipo=$(compgen -c | grep -E '^llvm-lipo(-[0-9]+)?$' | sort -V | tail -n 1)
mkdir -p build/macos-universal
"$lipo" -create build/macos-x86_64/libVelkorMidiJNILib.jnilib build/macos-arm64/libVelkorMidiJNILib.jnilib \
  -output build/macos-universal/libVelkorMidiJNILib.jnilib
bash scripts/check-macos-library.sh build/macos-universal/libVelkorMidiJNILib.jnilib build/macos-x86_64/jni-headers \
  x86_64 arm64
