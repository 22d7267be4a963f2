#!/usr/bin/env bash
# The Debian package on the machine itself: installed with dpkg -i, the tool
# lists devices from /usr/share/java/tessmidi.jar (once as any program would
# run it, once with the JVM's own library path and temporary folder out of
# reach, so that only the installed /usr/lib/<multiarch>/jni library can
# serve), --version names the package's version, and dpkg -r removes every
# file again. CI runs it as root on a fresh machine; elsewhere through sudo.
#   Usage: check-installed-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
jar=/usr/share/java/tessmidi.jar
library=/usr/lib/$multiarch/jni/libVelkorMidiJNILib.so
fail() { echo "FAIL: $*"; exit 1; }
remove() { "${sudo_cmd[@]}" dpkg -r "$package" >/dev/null 2>&1 || true; }
trap remove EXIT

"${sudo_cmd[@]}" dpkg -i "$deb" >/dev/null
[[ -f "$jar" && -f "$library" ]] || fail "dpkg -i did not install $jar and $library"

listed=$(java -cp "$jar" tessmidi.Main list)
grep -q "Bus 1" <<<"$listed" || fail "the installed jar lists no Bus 1: $listed"
unreachable=$(mktemp -u)
listed=$(java -Djava.library.path="$unreachable" -Djava.io.tmpdir="$unreachable" -cp "$jar" tessmidi.Main list)
grep -q "Bus 1" <<<"$listed" || fail "the installed jar did not find $library by itself: $listed"
tool=$(java -jar "$jar" --version)
grep -qw -- "$version" <<<"$tool" || fail "--version says '$tool', the package is $version"

"${sudo_cmd[@]}" dpkg -r "$package" >/dev/null
trap - EXIT
[[ ! -e "$jar" && ! -e "$library" && ! -e "/usr/share/java/tessmidi-$version.jar" ]] || fail "dpkg -r left files behind"
status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed)
[[ "$status" == not-installed || "$status" == config-files ]] || fail "$package is still $status"
echo "$package $version: installed, listed devices from $jar (also with only $library to load), removed"
printf '%s\n' "$listed" | sed 's/^/  /'
