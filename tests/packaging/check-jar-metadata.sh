#!/usr/bin/env bash
# The release's version and license as a user meets them: CHANGELOG.md's top
# heading, the jar's manifest, `--version`, and the Maven metadata inside the
# jar all name the same version; the jar carries the license.
#   Usage: check-jar-metadata.sh SOURCE_DIR JAR JAVA
set -euo pipefail
source_dir=$1 jar=$2 java=$3
fail() { echo "FAIL: $*"; exit 1; }

changelog=$(sed -n 's/^## \([0-9]\+\.[0-9]\+\.[0-9]\+\).*/\1/p' "$source_dir/CHANGELOG.md" | head -n 1)
[[ -n "$changelog" ]] || fail "CHANGELOG.md has no '## VERSION' heading"

manifest=$(unzip -p "$jar" META-INF/MANIFEST.MF | tr -d '\r')
attribute() { sed -n "s/^$1: //p" <<<"$manifest"; }
[[ "$(attribute Implementation-Title)" == tessmidi ]] || fail "Implementation-Title is '$(attribute Implementation-Title)'"
[[ "$(attribute Implementation-Version)" == "$changelog" ]] ||
  fail "manifest says '$(attribute Implementation-Version)', CHANGELOG.md '$changelog'"
[[ "$(attribute Main-Class)" == tessmidi.Main ]] || fail "Main-Class is '$(attribute Main-Class)'"

tool=$("$java" -jar "$jar" --version)
grep -qw -- "$changelog" <<<"$(head -n 1 <<<"$tool")" || fail "--version says '$tool', CHANGELOG.md '$changelog'"

poms=$(unzip -Z1 "$jar" | grep -E '^META-INF/maven/[^/]+/tessmidi/pom\.(xml|properties)$' | sort)
[[ $(wc -l <<<"$poms") -eq 2 ]] || fail "the jar has no META-INF/maven/GROUP/tessmidi/pom.xml and pom.properties: $poms"
group=$(head -n 1 <<<"$poms" | cut -d/ -f3)
properties=$(unzip -p "$jar" "META-INF/maven/$group/tessmidi/pom.properties")
for expected in "groupId=$group" "artifactId=tessmidi" "version=$changelog"; do
  grep -qx "$expected" <<<"$properties" || fail "pom.properties lacks $expected"
done
pom=$(unzip -p "$jar" "META-INF/maven/$group/tessmidi/pom.xml")
for expected in "<groupId>$group</groupId>" "<artifactId>tessmidi</artifactId>" "<version>$changelog</version>" \
    "<name>Apache License, Version 2.0</name>"; do
  grep -qF "$expected" <<<"$pom" || fail "pom.xml lacks $expected"
done

unzip -p "$jar" META-INF/LICENSE | cmp -s - "$source_dir/LICENSE" || fail "META-INF/LICENSE is not LICENSE"
grep -q "Apache License" "$source_dir/LICENSE" || fail "LICENSE is not the Apache License"
echo "tessmidi $changelog: CHANGELOG.md, manifest, --version and $group:tessmidi agree; license inside"
