#!/usr/bin/env bash
# The public types of the jar are exactly those that the package's
# documentation lists as its API (the list in java/src/tessmidi/package-info.java),
# so that a class made public by accident, or one listed that is no longer
# public, fails here rather than reaching a release.
#   Usage: check-public-api.sh SOURCE_DIR JAR JAVAP
set -euo pipefail
source_dir=$1 jar=$2 javap=$3
fail() { echo "FAIL: $*"; exit 1; }

# The list of the API: every type that the list in the package's
# documentation links to (a package it links to, tessmidi.tool, is no type).
listed=$(sed -n '/<ul>/,/<\/ul>/p' "$source_dir/java/src/tessmidi/package-info.java" |
  grep -o '{@link [A-Za-z0-9_.]*}' | sed 's/{@link \(.*\)}/\1/' | grep -E '\.[A-Z][A-Za-z0-9_]*$' | sort -u)
[[ -n "$listed" ]] || fail "package-info.java lists no public types"

classes=$(unzip -Z1 "$jar" | grep -E '^tessmidi/.*\.class$' | sed 's/\.class$//; s|/|.|g')
public=$("$javap" -cp "$jar" $classes | sed -n 's/^public \(final \|abstract \|static \)*\(class\|interface\|enum\) \([A-Za-z0-9_.$]*\).*/\3/p' |
  tr '$' '.' | sort -u)

unlisted=$(comm -13 <(echo "$listed") <(echo "$public"))
notPublic=$(comm -23 <(echo "$listed") <(echo "$public"))
[[ -z "$unlisted" ]] || fail "public in the jar but not listed as API in package-info.java: $(echo $unlisted)"
[[ -z "$notPublic" ]] || fail "listed as API in package-info.java but not public in the jar: $(echo $notPublic)"
echo "public API: $(echo "$public" | wc -l) types, as package-info.java lists them"
