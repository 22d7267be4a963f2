#!/usr/bin/env bash
# Checks a macOS build of the library, thin or universal, with LLVM's Mach-O
# tools: exactly the architectures given; in each one exactly the natives
# that the Java classes declare (their JNI headers) and midiBuffer exported,
# the install name /usr/local/lib/libVelkorMidiJNILib.jnilib with current and
# compatibility version 1.0.0, the deployment target of the architecture,
# exactly Apple's CoreMIDI, CoreFoundation, CoreServices, libc++ and
# libSystem linked, and dlopen imported (the library pins itself with it);
# every import exported for its architecture by the library it names, as
# the SDK's stubs list them, and none weak (scripts/macho-check.py); on
# arm64, a valid code signature, without which Apple silicon refuses to
# load the library; no path of the build machine in it.
#   Usage: scripts/check-macos-library.sh LIBRARY JNI_HEADER_DIR ARCH...
# The SDK is the one scripts/macos-cross.sh finds.
set -euo pipefail
library="$1" headers="$2"
shift 2

llvm_tool() {  # the unversioned LLVM tool, else the newest versioned one
  local found
  found=$(compgen -c | grep -E "^llvm-$1(-[0-9]+)?\$" | sort -V | tail -n 1)
  [[ -n "$found" ]] || { echo "llvm-$1 not found (Debian package llvm)" >&2; exit 1; }
  echo "$found"
}
lipo=$(llvm_tool lipo) nm=$(llvm_tool nm) objdump=$(llvm_tool objdump)
here="$(dirname "${BASH_SOURCE[0]}")"
sdk=$(bash "$here/macos-cross.sh" --sdk)

fail() { echo "FAIL $library: $*" >&2; exit 1; }
same() {  # same NAME EXPECTED ACTUAL: both lists, sorted, must be equal
  if [[ "$(sort <<<"$2")" != "$(sort <<<"$3")" ]]; then
    diff <(sort <<<"$2") <(sort <<<"$3") | sed 's/^/    /' >&2 || true
    fail "$1 differ (< expected, > found)"
  fi
}

expected_exports=$( { grep -ho 'JNICALL Java_tessmidi_[A-Za-z0-9_]*' "$headers"/*.h | sed 's/^JNICALL //'; echo midiBuffer; } | sort -u)
[[ $(wc -l <<<"$expected_exports") -gt 1 ]] || fail "no natives declared in $headers"
expected_dylibs="/System/Library/Frameworks/CoreMIDI.framework/Versions/A/CoreMIDI
/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
/System/Library/Frameworks/CoreServices.framework/Versions/A/CoreServices
/usr/lib/libc++.1.dylib
/usr/lib/libSystem.B.dylib"

same "architectures" "$(printf '%s\n' "$@")" "$("$lipo" -archs "$library" | tr ' ' '\n' | sed '/^$/d')"

for arch in "$@"; do
  case "$arch" in
    x86_64) minimum=10.13 ;;
    arm64) minimum=11.0 ;;
    *) fail "unknown architecture $arch" ;;
  esac
  same "$arch exports" "$expected_exports" \
    "$("$nm" --arch="$arch" -gU --just-symbol-name "$library" | sed 's/^_//')"
  commands=$("$objdump" --macho --arch="$arch" --private-headers "$library")
  # Each load command as one line: its cmd and the fields that matter here.
  summary=$(awk '
    $1 == "cmd" { if (line) print line; line = $2; cmd = $2 }
    $1 == "name" { line = line " name=" $2 }
    $1 == "current" && $2 == "version" { line = line " current=" $3 }
    $1 == "compatibility" && $2 == "version" { line = line " compatibility=" $3 }
    $1 == "minos" || (cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version") { line = line " minimum=" $2 }
    END { if (line) print line }' <<<"$commands")
  id=$(grep '^LC_ID_DYLIB ' <<<"$summary" || true)
  [[ "$id" == "LC_ID_DYLIB name=/usr/local/lib/libVelkorMidiJNILib.jnilib current=1.0.0 compatibility=1.0.0" ]] ||
    fail "$arch identity is '$id'"
  same "$arch linked libraries" "$expected_dylibs" \
    "$(grep -E '^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB ' <<<"$summary" | sed 's/.* name=//; s/ .*//')"
  target=$(grep -E '^LC_(BUILD_VERSION|VERSION_MIN_MACOSX) ' <<<"$summary" | sed 's/.* minimum=//')
  [[ "$target" == "$minimum" ]] || fail "$arch deployment target is '$target', not $minimum"
  "$nm" --arch="$arch" -u --just-symbol-name "$library" | grep -qx _dlopen || fail "$arch does not import dlopen"
  python3 "$here/macho-check.py" imports "$library" "$arch" "$sdk" >/dev/null || fail "$arch imports"
  if [[ "$arch" == arm64 ]]; then
    python3 "$here/macho-check.py" signature "$library" "$arch" >/dev/null || fail "$arch code signature"
  fi
  signed=""
  [[ "$arch" == arm64 ]] && signed=", signed"
  echo "$library ($arch): $(wc -l <<<"$expected_exports") exports, install name, version 1.0.0, macOS $minimum," \
    "the five libraries, imports resolved, none weak$signed: ok"
done
# Paths of the build machine: none of its folders, nor its home, may show.
for path in "$PWD" "$(cd "$here/.." && pwd)" "$HOME"; do
  [[ "$path" == / ]] && continue
  if grep -qaF "$path" "$library"; then fail "it holds the build machine's path $path"; fi
done
