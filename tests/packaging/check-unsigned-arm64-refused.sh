#!/usr/bin/env bash
# The signature check of scripts/check-macos-library.sh can fail: the arm64
# library of a macOS cross-build tree is linked once more, as the build links
# it but without its ad-hoc signature, and the check must refuse that copy
# (a Mac with Apple silicon would refuse to load it) while it passes the
# library that the build made.
#   Usage: tests/packaging/check-unsigned-arm64-refused.sh BUILD_DIR (a macos-arm64 tree)
set -euo pipefail
build="$(cd "$1" && pwd)"
check="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/check-macos-library.sh"
link="$build/native/CMakeFiles/VelkorMidiJNILib.dir/link.txt"
[[ -f "$link" ]] || { echo "no link command at $link" >&2; exit 1; }
grep -q -- '-adhoc_codesign' "$link" || { echo "the build does not ask for the signature: $link" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The same command, run where the build runs it, writing elsewhere.
command=$(sed -e 's/-adhoc_codesign/-no_adhoc_codesign/' -e "s| -o [^ ]*| -o $work/libVelkorMidiJNILib.jnilib|" "$link")
(cd "$build/native" && eval "$command")

bash "$check" "$build/libVelkorMidiJNILib.jnilib" "$build/jni-headers" arm64 >/dev/null
if bash "$check" "$work/libVelkorMidiJNILib.jnilib" "$build/jni-headers" arm64 >"$work/out" 2>&1; then
  echo "FAIL: the check passed an arm64 library without a code signature" >&2
  exit 1
fi
grep -q 'code signature' "$work/out" || { cat "$work/out" >&2; echo "FAIL: refused, but not for its signature" >&2; exit 1; }
echo "an unsigned arm64 relink is refused for its code signature; the signed build passes"
