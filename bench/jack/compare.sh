#!/usr/bin/env bash
# Our provider beside RtMidi over JACK, on one `jackd -d dummy -r 48000`
# server per period size, in the same run: both go out through a thru client
# and back in, so they take the same road. Prints ROW lines for
# scripts/bench.sh, with ours/RtMidi ratios.
#
#   bench/jack/compare.sh BUILD-DIR QUICK(0|1)
#
# The servers, the thru client and the peers run in a private /dev/shm
# (a mount namespace of their own) when we are allowed to make one, so that
# no other JACK server on the machine, and no stale registry, meets ours.
set -euo pipefail
out="$1"
quick="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [[ -z "${BENCH_PRIVATE_SHM:-}" ]] && unshare --mount --propagation private true 2>/dev/null; then
  exec unshare --mount --propagation private env BENCH_PRIVATE_SHM=1 bash "${BASH_SOURCE[0]}" "$@"
fi
if [[ -n "${BENCH_PRIVATE_SHM:-}" ]]; then
  mount -t tmpfs -o size=1g tmpfs /dev/shm
fi

export JACK_NO_START_SERVER=1

row() { printf 'ROW\t%s\t%s\t%s\t%s\n' "$1" "$2" "${3:-}" "${4:-}"; }
field() { awk -F'\t' -v tag="$1" -v label="$2" -v n="$3" '$1 == tag && $2 == label { print $n; exit }' "$4"; }
sysex_field() { awk -F'\t' -v label="$1" -v size="$2" '$1 == "SYSEX" && $2 == label && $3 == size { print $4; exit }' "$3"; }

jackd_pid=""
thru_pid=""
stop_all() {
  [[ -n "$thru_pid" ]] && kill "$thru_pid" 2>/dev/null && wait "$thru_pid" 2>/dev/null || true
  [[ -n "$jackd_pid" ]] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null || true
  thru_pid=""
  jackd_pid=""
}
trap stop_all EXIT

# Our provider's names for the thru client's ports, as it lists them.
our_out="${BENCH_JACK_OUT:-benchthru:in}"
our_in="${BENCH_JACK_IN:-benchthru:out}"

for period in 64 256; do
  export JACK_DEFAULT_SERVER="tessmidi-bench-$$-$period"
  jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$period" >"$out/jackd-$period.log" 2>&1 &
  jackd_pid=$!
  ready=0
  for _ in $(seq 100); do
    if jack_lsp >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  if ((!ready)); then
    row "JACK $period frames: server" "did not start (see jackd-$period.log)" "" "not measured"
    stop_all
    continue
  fi
  "$out/bench/midi_thru" benchthru 15 >"$out/thru-$period.log" 2>&1 &
  thru_pid=$!
  sleep 0.5

  rt="$out/rtmidi-$period.log"
  ours="$out/ours-jack-$period.log"
  "$out/bench/rtmidi_peer" benchthru "$out" "$quick" >"$rt" 2>"$out/rtmidi-$period.err" || true
  mv -f "$out/latency-rtmidi.txt" "$out/latency-rtmidi-$period.txt" 2>/dev/null || true
  # Our native side alone over the same road: what the Java hop adds is the
  # difference.
  "$out/bench/native_latency" "$( ((quick)) && echo 3000 || echo 12000)" "$our_out" "$our_in" \
    "JACK $period frames (native read callback)" >"$out/native-jack-$period.log" 2>&1 || true
  phases=latency,rate,sysex
  ((period == 64)) && phases=latency,rate,sysex,cpu
  java -Xss4m -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out" \
    -Dtessmidi.bus=true -Dtessmidi.bench.out="$out" -Dtessmidi.bench.only="$phases" \
    $( ((quick)) && echo -Dtessmidi.bench.quick=true) \
    tessmidi.EndToEndBench "$our_out" "$our_in" "jack-$period" >"$out/ours-jack-$period.out" 2>"$ours" || true
  # Time stamps in and out, on the same server.
  bash "$here/timing.sh" "$out" "$period" "$quick" >"$out/timing-$period.log" 2>&1 || true
  stop_all

  label="jack-$period"
  name="JACK $period frames"
  grep -a '^ROW' "$ours" | grep -av 'latency\|lossless\|losses begin\|SysEx' || true
  grep -a '^ROW' "$out/native-jack-$period.log" || true
  grep -a '^ROW' "$out/timing-$period.log" || row "$name: timing phase" "failed (see timing-$period.log)" "" "not measured"
  rt_p50=$(field LATENCY rtmidi 3 "$rt")
  rt_p99=$(field LATENCY rtmidi 4 "$rt")
  our_p50=$(field LATENCY "$label" 3 "$ours")
  our_p99=$(field LATENCY "$label" 4 "$ours")
  # At 64 frames the hop to a Java receiver, which RtMidi's delivery in its
  # callback does not have, weighs more against the period.
  bound=1.1
  ((period == 64)) && bound=1.25
  if [[ -n "$rt_p50" && -n "$our_p50" ]]; then
    for p in p50 p99; do
      if [[ $p == p50 ]]; then r=$rt_p50; o=$our_p50; else r=$rt_p99; o=$our_p99; fi
      ratio=$(awk -v o="$o" -v r="$r" 'BEGIN { printf "%.2f", o / r }')
      verdict=$(awk -v x="$ratio" -v b="$bound" 'BEGIN { print (x <= b ? "met" : "NOT MET") }')
      row "$name: latency $p at 1 kHz, ours / RtMidi" "$o / $r us = $ratio" "<= $bound" "$verdict"
    done
    row "$name: latency p99.9 / max, ours; RtMidi" \
      "$(field LATENCY "$label" 5 "$ours") / $(field LATENCY "$label" 6 "$ours"); $(field LATENCY rtmidi 5 "$rt") / $(field LATENCY rtmidi 6 "$rt") us"
  else
    row "$name: latency" "ours: ${our_p50:-none}, RtMidi: ${rt_p50:-none}" "<= $bound x" "not measured"
  fi
  rt_rate=$(field RATE rtmidi 3 "$rt")
  our_rate=$(field RATE "$label" 3 "$ours")
  if [[ -n "$rt_rate" && -n "$our_rate" ]]; then
    verdict=$(awk -v o="$our_rate" -v r="$rt_rate" 'BEGIN { print (o >= r ? "met" : "NOT MET") }')
    row "$name: highest lossless rate, ours / RtMidi" "$our_rate / $rt_rate msg/s" ">= RtMidi's" "$verdict"
    our_loss=$(field RATE "$label" 4 "$ours")
    rt_loss=$(field RATE rtmidi 4 "$rt")
    row "$name: losses begin at (asked), ours / RtMidi" \
      "$( ((our_loss == 0)) && echo none || echo "$our_loss") / $( ((rt_loss == 0)) && echo none || echo "$rt_loss") msg/s"
  else
    row "$name: lossless rate" "ours: ${our_rate:-none}, RtMidi: ${rt_rate:-none}" ">= RtMidi's" "not measured"
  fi
  for size in 32768 262144 1048576; do
    o=$(sysex_field "$label" "$size" "$ours")
    r=$(sysex_field rtmidi "$size" "$rt")
    verdict="NOT MET"
    [[ -n "$o" && "$o" != lost ]] && verdict=met
    row "$name: SysEx $((size / 1024)) KB sent whole, ours; RtMidi" \
      "${o:-none}${o:+$([[ $o != lost ]] && echo ' ms')}; ${r:-none}${r:+$([[ $r != lost ]] && echo ' ms')}" "intact" "$verdict"
  done
done
