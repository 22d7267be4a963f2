#!/usr/bin/env bash
# Checks that a library has no trace of the fault-injection switch in its
# symbol tables (dynamic and static), and exports nothing but the natives
# and midiBuffer. With --expect-switch it checks the opposite, so that the
# check itself is seen to work on the test build.
# Usage: no-fault-switch.sh [--expect-switch] LIBRARY
set -euo pipefail
expect_switch=0
if [[ "$1" == --expect-switch ]]; then expect_switch=1; shift; fi
library="$1"
pattern='injectedFailure|FaultSwitch|faults[0-9]*failNext|FaultPlan'
found=$( { nm -C "$library" 2>/dev/null || true; nm -D -C "$library"; } | grep -E "$pattern" || true)
if ((expect_switch)); then
  [[ -n "$found" ]] || { echo "no fault switch found in $library"; exit 1; }
  exit 0
fi
if [[ -n "$found" ]]; then echo "fault switch in shipped library $library:"; echo "$found"; exit 1; fi
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -vE '^(Java_tessmidi_|midiBuffer$)' || true)
if [[ -n "$exported" ]]; then echo "unexpected exports in $library:"; echo "$exported"; exit 1; fi
echo "$library: no fault switch, exports only the natives and midiBuffer"
