#!/usr/bin/env bash
# Builds the Debian package libtessmidi-java into build/package/: a release
# build with Debian's hardening flags, installed by `cmake --install` into a
# staging root (the jar in /usr/share/java, the JNI library in
# /usr/lib/<multiarch>/jni), with the copyright and changelog Debian asks
# for, packed by dpkg-deb and checked by lintian.
#   Usage: scripts/package.sh        (prints the path of the .deb last)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh build tests

package=libtessmidi-java
out=build/package
build=$out/build
stage=$out/root
rm -rf "$stage" "$build" "$out"/*.deb
mkdir -p "$stage/DEBIAN"

# Debian's flags (stack protector, fortify, relro, format checks) without
# debug info: the jar carries a copy of the library, which stays small so.
eval "$(dpkg-buildflags --export=sh)"
# CMake reads no CPPFLAGS, so the preprocessor's (fortify) join the others.
CFLAGS="$CPPFLAGS ${CFLAGS//-g /}" CXXFLAGS="$CPPFLAGS ${CXXFLAGS//-g /}"
LDFLAGS="$LDFLAGS -Wl,-z,now"
export CFLAGS CXXFLAGS LDFLAGS
bash scripts/build.sh package
DESTDIR="$PWD/$stage" cmake --install "$build" --strip >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
architecture=$(dpkg --print-architecture)
library=$(find "$stage/usr/lib" -name 'libVelkorMidiJNILib.so.*.*' -type f)

docs="$stage/usr/share/doc/$package"
mkdir -p "$docs"
cat > "$docs/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tessmidi
Source: the tessmidi source tree

Files: *
Copyright: 2026 the tessmidi developers <dev@tessmidi.invalid>
License: Apache-2.0

License: Apache-2.0
 Licensed under the Apache License, Version 2.0 (the "License");
 you may not use this file except in compliance with the License.
 You may obtain a copy of the License at
 .
     http://www.apache.org/licenses/LICENSE-2.0
 .
 Unless required by applicable law or agreed to in writing, software
 distributed under the License is distributed on an "AS IS" BASIS,
 WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
 See the License for the specific language governing permissions and
 limitations under the License.
 .
 On Debian systems, the complete text of the Apache License, Version 2.0
 can be found in "/usr/share/common-licenses/Apache-2.0".
EOF
# A native package: its changelog is changelog.gz, in Debian's format; the
# release's own notes are CHANGELOG.md beside it.
maintainer="tessmidi developers <dev@tessmidi.invalid>"
{
  echo "$package ($version) unstable; urgency=medium"
  echo
  echo "  * Release $version: see CHANGELOG.md.gz in this folder."
  echo
  echo " -- $maintainer  $(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n > "$docs/changelog.gz"
gzip -9n < CHANGELOG.md > "$docs/CHANGELOG.md.gz"
gzip -9n < README.md > "$docs/README.md.gz"

# The library's own needs (libc), as dpkg-shlibdeps finds them.
shlibs=$(mktemp -d)
trap 'rm -rf "$shlibs"' EXIT
mkdir -p "$shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" > "$shlibs/debian/control"
library="$PWD/$library"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$library" | sed -n 's/^shlibs:Depends=//p')

cat > "$stage/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: java
Priority: optional
Description: Java MIDI device provider with a native core
 tessmidi.jar is a javax.sound.midi device provider: Java programs that use
 MidiSystem see the MIDI ports of the ALSA sequencer and of JACK (and
 PipeWire's JACK) as devices, and on request the built-in virtual bus
 "Bus 1", and send and receive MIDI through them, SysEx of any size included.
 .
 The package holds the jar (/usr/share/java/tessmidi.jar) and its JNI
 library libVelkorMidiJNILib in /usr/lib/<multiarch>/jni. It also carries
 a command-line tool: java -cp /usr/share/java/tessmidi.jar tessmidi.Main
 list
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
chmod -R u=rwX,go=rX "$stage"

deb="$out/${package}_${version}_${architecture}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# Lintian's verdict. Each tag let through is explained where it is listed.
lintian --fail-on error,warning "$deb"
echo "$deb"
