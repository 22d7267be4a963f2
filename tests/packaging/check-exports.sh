#!/usr/bin/env bash
# The library exports exactly what native/exports.apple lists (the natives of
# the peer classes and of NativeDiagnostics, and midiBuffer): the Linux
# version script exports by pattern, so this keeps the two platforms' lists
# one list.
#   Usage: check-exports.sh LIBRARY EXPORTS_APPLE
set -euo pipefail
library=$1 list=$2
expected=$(sed -n 's/^_//p' "$list" | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [[ "$expected" != "$actual" ]]; then
  echo "FAIL: exports of $library differ from $list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$library exports the $(wc -l <<<"$actual") symbols of $(basename "$list")"
