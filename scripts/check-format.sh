#!/usr/bin/env bash
# Checks that every C++ and Java file git knows is formatted as .clang-format
# says, with clang-format 14 (another version formats some lines otherwise).
# Reads the files only; takes a few seconds. With --fix it formats the files
# that differ in place instead.
#   Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
format=$(command -v clang-format-14 || true)
if [[ -z "$format" ]]; then
  echo "the format check needs clang-format 14 (Debian package clang-format-14; bash scripts/install-deps.sh tests)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.java')
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$format" -i
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$jobs" "$format" --dry-run 2>"$report"; then
  cat "$report" >&2
  echo "clang-format failed (above)" >&2
  exit 1
fi
# One line per file that differs: clang-format names it in each of its warnings.
unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' "$report" | sort -u)
if [[ -n "$unformatted" ]]; then
  echo "not formatted as .clang-format says:" >&2
  sed 's/^/  /' <<<"$unformatted" >&2
  echo "fix them with: bash scripts/check-format.sh --fix   (then look at the diff and commit it)" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ and Java files as .clang-format says"
