#!/usr/bin/env bash
# The library exports exactly the natives that the Java peer classes declare
# (the fifteen of the seven classes and those of the classes beyond them) and
# midiBuffer, and the macOS export list native/exports.apple names the same
# symbols, so that a native added on one side and forgotten on the other shows
# here, on any machine.
# Usage: exports-match.sh LIBRARY JNI_HEADER_DIR EXPORTS_APPLE
set -euo pipefail
library="$1" headers="$2" apple="$3"
declared=$( { grep -ho 'JNICALL Java_tessmidi_[A-Za-z0-9_]*' "$headers"/tessmidi_*.h | awk '{print $2}'; echo midiBuffer; } | sort -u)
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort -u)
listed=$(sed -n 's/^_//p' "$apple" | sort -u)
status=0
if [[ "$declared" != "$exported" ]]; then
  echo "$library exports other symbols than the Java classes declare:"
  diff <(echo "$declared") <(echo "$exported") | sed -n 's/^</  declared, not exported:/p; s/^>/  exported, not declared:/p'
  status=1
fi
if [[ "$declared" != "$listed" ]]; then
  echo "$apple lists other symbols than the Java classes declare:"
  diff <(echo "$declared") <(echo "$listed") | sed -n 's/^</  declared, not listed:/p; s/^>/  listed, not declared:/p'
  status=1
fi
((status == 0)) && echo "$(echo "$declared" | grep -c '^Java_') natives and midiBuffer: declared, exported and listed for macOS alike"
exit $status
