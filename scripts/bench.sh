#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table: medians over repeated
# rounds, and ratios taken in the same run (these machines are noisy, so a
# figure is only compared with one measured beside it).
#
#   bash scripts/bench.sh            # everything (about ten minutes)
#   bash scripts/bench.sh --quick    # fewer and shorter rounds, to try it out
#
# Not part of the test command. Installs its own extra Debian packages.
# Leaves its raw output, the table and the latency histogram in build/bench/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

bash scripts/install-deps.sh build bench

out="$root/build/bench"
bash scripts/build.sh bench >/dev/null
rows="$out/rows.tsv"
: >"$rows"

section() { printf 'SECTION\t%s\n' "$1" >>"$rows"; echo "== $1" >&2; }

# ---- native paths: wall clock ----
section "Native paths (Google Benchmark, median of repetitions)"
repetitions=9
min_time=0.3
((quick)) && repetitions=3 && min_time=0.1
"$out/bench/native_bench" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >"$out/native_bench.csv"
awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    printf "ROW\t%s\t%.1f ns\t\t\n", name, $3
  }' "$out/native_bench.csv" | sed \
  -e 's/BM_QueueStorePeekTake/queue: store + peek + peek + take + release (with array new)/' \
  -e 's/BM_QueueOnly/queue: store + peek + peek + take, no allocation/' \
  -e 's#BM_ReadProcFlatten/\([0-9]*\)#read callback: list of \1 packets into one entry (and its take)#' \
  -e 's/BM_SendToBusUnheard/send 3 bytes to MIDISend on the bus, nothing connected/' \
  -e 's/BM_SendToBusHeard/send 3 bytes to MIDISend on the bus, one port listening/' >>"$rows"

latency_messages=10000
((quick)) && latency_messages=2000
"$out/bench/native_latency" "$latency_messages" >>"$rows"

# ---- native paths: instructions ----
section "Native paths (callgrind, instructions per round)"
for scenario in queue queue+alloc readproc1 readproc8 readproc64 send; do
  file="$out/callgrind.$scenario.out"
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$file" \
    "$out/bench/native_instructions" "$scenario" >"$out/callgrind.$scenario.log" 2>&1
  total=$(awk '/^summary:/ { print $2 }' "$file")
  rounds=$(awk '/^rounds/ { print $2 }' "$out/callgrind.$scenario.log")
  per=$((total / rounds))
  case "$scenario" in
    queue) echo -e "ROW\tqueue: store + peek + peek + take + release\t$per\t<= 500\t$( ((per <= 500)) && echo met || echo 'NOT MET')" ;;
    queue+alloc) echo -e "ROW\tqueue: the same with the array new\t$per\t\t" ;;
    readproc*) echo -e "ROW\tread callback: list of ${scenario#readproc} packets, with take + release\t$per\t\t" ;;
    send) echo -e "ROW\tsend 3 bytes down to MIDISend on the bus, nothing connected\t$per\t\t" ;;
  esac >>"$rows"
done

# ---- through a real JVM ----
# -Dtessmidi.bus=true: the harnesses find the built-in bus through MidiSystem,
# which lists it only on request.
java_run=(java -Xss4m -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out"
  -Dtessmidi.bus=true -Dtessmidi.bench.probe="$out/libJniFloorProbe.so" -Dtessmidi.bench.out="$out")
((quick)) && java_run+=(-Dtessmidi.bench.quick=true)

section "Natives called from Java (median of rounds; ratios per round)"
# Each harness writes its rows to standard error; the library's own
# messages (overflow warnings) go to standard output, counted below.
java_section() {
  local name="$1"
  shift
  "${java_run[@]}" "$@" >"$out/$name.out" 2>"$out/$name.log" || true
  grep -a '^ROW' "$out/$name.log" >>"$rows" ||
    echo -e "ROW\t$name failed, see build/bench/$name.log\t\t\t" >>"$rows"
  local warnings
  warnings=$(grep -ac 'Warning MIDI input data lost' "$out/$name.out" || true)
  echo -e "ROW\t  overflow warnings the library printed during this run\t$warnings\t\t" >>"$rows"
}
java_section native-java tessmidi.NativeBench

section "Poller strategies on the natives (one thread polling one queue; bus at 1 kHz)"
java_section poller-study tessmidi.PollerStudy

section "Through MidiSystem on the bus (our provider's devices)"
java_section end-to-end tessmidi.EndToEndBench

section "A JVM's end with and without the jar (a trivial program, child JVMs in turn, medians)"
java_section exit-time tessmidi.ExitBench

section "Over JACK (jackd -d dummy -r 48000, then PipeWire), ours beside RtMidi in the same run"
bash bench/jack/compare.sh "$out" "$quick" >"$out/jack.log" 2>&1 || true
grep -a '^ROW' "$out/jack.log" >>"$rows" || echo -e "ROW\tJACK run failed, see build/bench/jack.log\t\t\t" >>"$rows"

# ---- the latency histogram ----
if [[ -s "$out/latency-bus.txt" ]]; then
  gnuplot -e "dir='$out'; out='$out/latency-histogram.png'" bench/latency-histogram.gp 2>"$out/gnuplot.log" ||
    echo "gnuplot failed, see build/bench/gnuplot.log" >&2
fi

# ---- the table ----
awk -F'\t' '
  $1 == "SECTION" { printf "\n%s\n", $2; next }
  $1 == "ROW" { printf "  %-70s %-34s %-18s %s\n", $2, $3, $4, $5 }
' "$rows" | tee "$out/table.txt"
echo
echo "raw output in build/bench/; table in build/bench/table.txt; histogram in build/bench/latency-histogram.png"
