#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a
# bounded time, seeded with the MIDI files of openttd-openmsx. First every
# target replays its saved findings (fuzz/regressions/TARGET), which must
# pass. Then the Java side's message cutting is fuzzed as long, from the
# same files (tests/reliability/java/src/tessmidi/AssemblerFuzz.java, in build/test). Prints
# each target's runs and CPU time; fails on any finding, whose input
# libFuzzer leaves in build/fuzz/findings.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 20; 600 for a long run)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-20}"
bash scripts/install-deps.sh build tests
dir=build/fuzz
targets=(read_callback packet_lists utf8_names)
bash scripts/build.sh fuzz --target "${targets[@]/#/fuzz_}" >/dev/null

seeds="$dir/seeds"
mkdir -p "$seeds" "$dir/findings"
cp -u /usr/share/games/openttd/baseset/openmsx/*.mid "$seeds/"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
for target in "${targets[@]}"; do
  binary="$dir/fuzz/fuzz_$target"
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  regressions=(fuzz/regressions/"$target"/*)
  if [[ -e "${regressions[0]}" ]]; then
    "$binary" "${regressions[@]}" >"$dir/$target.regressions.log" 2>&1 ||
      { cat "$dir/$target.regressions.log"; echo "fuzz $target: a saved finding fails again"; exit 1; }
  fi
  TIMEFORMAT="%U %S"
  { time "$binary" -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$target-" "$corpus" "$seeds" >"$dir/$target.log" 2>&1; } 2>"$dir/$target.time" ||
    { tail -40 "$dir/$target.log"; echo "fuzz $target: FINDING (input in $dir/findings)"; exit 1; }
  read -r user sys <"$dir/$target.time"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$target.log")
  echo "fuzz $target: ${runs} runs, $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') s CPU, corpus $(ls "$corpus" | wc -l) inputs, no finding"
done

bash scripts/build.sh test --target reliability_tools >/dev/null
java -cp build/test/tests/reliability/reliability_tools.jar:build/test/tessmidi.jar tessmidi.AssemblerFuzz \
  "$seconds" /usr/share/games/openttd/baseset/openmsx
