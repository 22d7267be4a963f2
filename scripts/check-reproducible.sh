#!/usr/bin/env bash
# Builds the committed tree twice, in two folders of different names and
# depths, and checks that the two builds are alike byte for byte: the jar,
# every entry in it, and the native library beside it; with Apple's SDK at
# hand (scripts/macos-cross.sh --sdk) the macOS library of each architecture
# too. Also that no shipped file holds the path of either folder.
#   Usage: scripts/check-reproducible.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sdk=$(bash scripts/macos-cross.sh --sdk 2>/dev/null || true)
folders=("$work/one" "$work/a/much/longer/folder/two")

for folder in "${folders[@]}"; do
  mkdir -p "$folder"
  git archive HEAD | tar -x -C "$folder"
  (
    cd "$folder"
    bash scripts/build.sh release --target tessmidi >/dev/null
    if [[ -n "$sdk" ]]; then
      for arch in x86_64 arm64; do
        bash scripts/build.sh "macos-$arch" -DVELKOR_APPLE_SDK="$sdk" --target VelkorMidiJNILib >/dev/null
      done
    fi
  )
  mkdir "$folder/jar"
  (cd "$folder/jar" && jar xf "$folder/build/release/tessmidi.jar")
done

# What each build made: the files that ship, by their place in the build.
shipped() {
  (cd "$1" && {
    echo build/release/tessmidi.jar
    find build/release -maxdepth 1 -name 'libVelkorMidiJNILib.so.*.*' -type f
    [[ -z "$sdk" ]] || find build/macos-* -maxdepth 1 -name 'libVelkorMidiJNILib.jnilib'
    find jar -type f
  } | sort)
}
one="${folders[0]}" two="${folders[1]}"
[[ "$(shipped "$one")" == "$(shipped "$two")" ]] || { diff <(shipped "$one") <(shipped "$two") >&2; exit 1; }
differ=0 count=0
while read -r file; do
  count=$((count + 1))
  if ! cmp -s "$one/$file" "$two/$file"; then
    echo "differs between the two builds: $file" >&2
    differ=1
  fi
  for folder in "${folders[@]}"; do
    if grep -qaF "$folder" "$one/$file" "$two/$file"; then
      echo "holds a build folder's path: $file" >&2
      differ=1
    fi
  done
done < <(shipped "$one")
[[ "$differ" -eq 0 ]] || exit 1
echo "two builds in two folders: $count shipped files byte for byte alike, none holds a build path; among them" \
  "$(shipped "$one" | grep -E 'libVelkorMidiJNILib\.(so|jnilib)' | tr '\n' ' ')"
