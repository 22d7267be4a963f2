#!/usr/bin/env bash
# The library exports exactly the natives that the Java classes declare (as
# the JNI headers generated from them name them) and midiBuffer: the fifteen
# of the seven peer classes, and those of NativeDiagnostics, MidiExtension and
# the command-line tool's Output beside them. The version
# scripts export by pattern, so this is where an extra or missing symbol
# shows.
#   Usage: check-exports.sh LIBRARY JNI_HEADER_DIR
set -euo pipefail
library=$1 headers=$2
expected=$( (grep -ho 'Java_tessmidi_[A-Za-z0-9_]*' "$headers"/*.h; echo midiBuffer) | sort -u)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [[ "$expected" != "$actual" ]]; then
  echo "FAIL: exports of $library differ from the declared natives:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
peers=$(grep -v -e '^midiBuffer$' -e '^Java_tessmidi_NativeDiagnostics_' -e '^Java_tessmidi_MidiExtension_' \
  -e '^Java_tessmidi_tool_Output_' <<<"$actual" | wc -l)
[[ $peers -eq 15 ]] || { echo "FAIL: $peers natives of the peer classes, not fifteen"; exit 1; }
echo "$library exports the fifteen peer natives, $(grep -c NativeDiagnostics <<<"$actual") of NativeDiagnostics," \
  "$(grep -c MidiExtension <<<"$actual") of MidiExtension, $(grep -c tool_Output <<<"$actual") of the tool's Output" \
  "and midiBuffer"
