#!/usr/bin/env bash
# `cmake --install` in Debian's layout, staged under a DESTDIR: the jar in
# /usr/share/java as tessmidi-VERSION.jar with tessmidi.jar linking to it,
# the JNI library in /usr/lib/MULTIARCH/jni under the name the JVM loads.
#   Usage: check-install-layout.sh BUILD_DIR VERSION MULTIARCH
set -euo pipefail
build=$1 version=$2 multiarch=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; find "$stage" | sort; exit 1; }

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
java_dir="$stage/usr/share/java"
[[ -f "$java_dir/tessmidi-$version.jar" && ! -L "$java_dir/tessmidi-$version.jar" ]] || fail "no tessmidi-$version.jar"
[[ "$(readlink "$java_dir/tessmidi.jar")" == "tessmidi-$version.jar" ]] || fail "tessmidi.jar does not link to tessmidi-$version.jar"
cmp -s "$java_dir/tessmidi-$version.jar" "$build/tessmidi.jar" || fail "the installed jar is not the built one"
jni="$stage/usr/lib/$multiarch/jni/libVelkorMidiJNILib.so"
[[ -e "$jni" ]] || fail "no $jni"
readelf -d "$jni" | grep -q 'SONAME.*libVelkorMidiJNILib.so' || fail "$jni is not our library"
unexpected=$(cd "$stage" && find . -type f -o -type l | grep -vE "^\./usr/(share/java/tessmidi(-$version)?\.jar|lib/$multiarch/jni/libVelkorMidiJNILib\.so(\.[0-9.]+)?)$" || true)
[[ -z "$unexpected" ]] || fail "unexpected files installed: $unexpected"
echo "installed: /usr/share/java/tessmidi-$version.jar, tessmidi.jar -> it, /usr/lib/$multiarch/jni/libVelkorMidiJNILib.so"
