#!/usr/bin/env bash
# `cmake --install` of a macOS build, staged under a DESTDIR: the library in
# /usr/local/lib, the folder of its install name (where the loader looks
# after java.library.path and the jar's own folder), and the jar in
# /usr/local/share/java as tessmidi-VERSION.jar with tessmidi.jar linking to it.
#   Usage: check-macos-install-layout.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; (cd "$stage" && find . | sort) >&2; exit 1; }

DESTDIR="$stage" cmake --install "$build" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
library="$stage/usr/local/lib/libVelkorMidiJNILib.jnilib"
[[ -f "$library" ]] || fail "no /usr/local/lib/libVelkorMidiJNILib.jnilib"
cmp -s "$library" "$build/libVelkorMidiJNILib.jnilib" || fail "the installed library is not the built one"
java_dir="$stage/usr/local/share/java"
[[ -f "$java_dir/tessmidi-$version.jar" ]] || fail "no tessmidi-$version.jar"
[[ "$(readlink "$java_dir/tessmidi.jar")" == "tessmidi-$version.jar" ]] || fail "tessmidi.jar does not link to the jar"
unexpected=$(cd "$stage" && find . -type f -o -type l |
  grep -vE "^\./usr/local/(lib/libVelkorMidiJNILib\.jnilib|share/java/tessmidi(-$version)?\.jar)$" || true)
[[ -z "$unexpected" ]] || fail "unexpected files installed: $unexpected"
echo "installed for macOS: /usr/local/lib/libVelkorMidiJNILib.jnilib, /usr/local/share/java/tessmidi-$version.jar"
