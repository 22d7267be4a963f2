#!/usr/bin/env bash
# Installs the Debian packages of the lists named, those that are missing, and
# marks every package of those lists as manually installed, so that apt never
# offers to remove what the project needs (a package that came in as another's
# dependency stays when that other goes). The lists are in scripts/packages/:
#   build   building the library and the jar, and the demo
#   tests   the tests, beyond building
#   cross   the cross-builds and their emulators (turns on the arm64 architecture)
#   bench   the benchmarks, beyond building
# A name with a slash is taken as the path of a list. Does nothing (and needs
# no network) when all are there and marked.
#   Usage: scripts/install-deps.sh LIST...      e.g. scripts/install-deps.sh build tests
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
(($# > 0)) || { echo "usage: scripts/install-deps.sh LIST... (build, tests, cross, bench)" >&2; exit 2; }

packages=()
for list in "$@"; do
  [[ "$list" == */* ]] || list="$here/packages/$list.txt"
  [[ -f "$list" ]] || { echo "install-deps: no package list $list" >&2; exit 2; }
  while read -r package; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    packages+=("$package")
  done <"$list"
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A package of another architecture (name:arch) needs that architecture
  # known to dpkg before apt-get update.
  for package in "${missing[@]}"; do
    [[ "$package" == *:* ]] || continue
    arch="${package##*:}"
    if [[ "$arch" != "$(dpkg --print-architecture)" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
    fi
  done
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# apt-get marks what it was asked for as manual, but a package that was
# already there as a dependency of another stays automatic until told.
automatic=$(apt-mark showauto "${packages[@]}" 2>/dev/null || true)
if [[ -n "$automatic" ]]; then
  # shellcheck disable=SC2086 # one package name a word
  "${sudo_cmd[@]}" apt-mark manual $automatic >/dev/null
  echo "marked as manually installed: ${automatic//$'\n'/ }"
fi
