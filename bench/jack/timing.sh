#!/usr/bin/env bash
# The timing phase of bench/jack, on the JACK server that compare.sh runs
# now (JACK_DEFAULT_SERVER) at PERIOD frames and 48 kHz. Prints ROW lines,
# named NAME ("JACK PERIOD frames" if not given); its files go to
# BUILD-DIR/timing-PERIOD plus SUFFIX.
#
#   bench/jack/timing.sh BUILD-DIR PERIOD QUICK(0|1) [NAME [SUFFIX]]
#
# (a) Input stamps: a C peer plays notes at known frames, spread over every
#     offset within a cycle; our input device and RtMidi take the same notes
#     in the same run. The error of a stamp is its distance from the time of
#     the note's frame as the peer read it in the cycle that carried it
#     (jack_frames_to_time), after one offset for the whole run (the median:
#     the programs count time from different zeros).
# (b) Scheduled output: a Java program plays notes 10 ms apart, sent with
#     their time stamps in bursts 200 ms ahead; the peer records the time of
#     each note's frame. The error is its distance from the asked time, after
#     one offset for the run. The same notes sent at their time without a
#     stamp, for comparison.
set -euo pipefail
out="$1"
period="$2"
quick="$3"
name="${4:-JACK $period frames}"
count=1000
((quick)) && count=300
microsPerFrame=$(awk 'BEGIN { printf "%.2f", 1e6 / 48000 }')
target=$(awk -v f="$microsPerFrame" 'BEGIN { printf "%.0f", 2 * f }')

row() { printf 'ROW\t%s\t%s\t%s\t%s\n' "$1" "$2" "${3:-}" "${4:-}"; }
java_bench() {
  java -Xss4m -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out" tessmidi.TimingBench "$@"
}
wait_port() {
  for _ in $(seq 100); do
    jack_lsp 2>/dev/null | grep -qx "$1" && return 0
    sleep 0.1
  done
  return 1
}
# One number a line in, "P50 P99 MAX" of their distances from their median out.
spread() {
  sort -g "$1" >"$1.sorted"
  local median
  median=$(awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }' "$1.sorted")
  awk -v m="$median" '{ d = $1 - m; print (d < 0 ? -d : d) }' "$1" | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) exit 1; printf "%.1f %.1f %.1f\n", a[int((NR - 1) * 0.5) + 1], a[int((NR - 1) * 0.99) + 1], a[NR] }'
}
verdict() { awk -v x="$1" -v t="$2" 'BEGIN { print (x <= t ? "met" : "NOT MET") }'; }

work="$out/timing-$period${5:-}"
rm -rf "$work"
mkdir -p "$work"

# ---- (a) input stamps ----
# Note k at frame 600 k plus an offset that walks over the whole cycle;
# every fourth note a few frames after the one before, in the same cycle.
awk -v n="$count" 'BEGIN {
  for (k = 0; k < n; k++) {
    frame = 600 * k + (k * 7919) % 600
    if (k % 4 == 3) frame = prev + 5
    printf "%d 90%02x%02x\n", frame, k % 128, 1 + int(k / 128)
    prev = frame
  }
}' >"$work/events.txt"
"$out/bench/bench_timed_peer" play stamper 3000 <"$work/events.txt" >"$work/played.txt" 2>"$work/peer.err" &
peer=$!
if wait_port stamper:out; then
  rt_pid=""
  if [[ -x "$out/bench/rtmidi_stamps" ]]; then
    "$out/bench/rtmidi_stamps" stamper:out "$count" >"$work/rtmidi.txt" 2>"$work/rtmidi.err" &
    rt_pid=$!
  fi
  java_bench stamps stamper:out "$count" >"$work/ours.txt" 2>"$work/ours.err" &
  ours_pid=$!
  wait "$peer" || true
  wait "$ours_pid" || true
  [[ -n "$rt_pid" ]] && { wait "$rt_pid" || true; }
  awk '$1 == "played" { print $3 }' "$work/played.txt" >"$work/truth.txt"
  for who in ours rtmidi; do
    [[ -f "$work/$who.txt" ]] || continue
    awk '$1 == "STAMP" { print $2 }' "$work/$who.txt" >"$work/$who-stamps.txt"
    if [[ $(wc -l <"$work/$who-stamps.txt") -eq $(wc -l <"$work/truth.txt") && -s "$work/truth.txt" ]]; then
      paste "$work/$who-stamps.txt" "$work/truth.txt" | awk '{ printf "%.0f\n", $1 - $2 }' >"$work/$who-error.txt"
      read -r p50 p99 max < <(spread "$work/$who-error.txt")
      printf '%s %s %s\n' "$p50" "$p99" "$max" >"$work/$who-figures.txt"
    fi
  done
  if [[ -f "$work/ours-figures.txt" ]]; then
    read -r p50 p99 max <"$work/ours-figures.txt"
    row "$name: input stamp error from the frame, ours p50 / p99 / max" "$p50 / $p99 / $max us" "p99 <= $target us" \
      "$(verdict "$p99" "$target")"
    if [[ -f "$work/rtmidi-figures.txt" ]]; then
      read -r r50 r99 rmax <"$work/rtmidi-figures.txt"
      ratio=$(awk -v o="$p99" -v r="$r99" 'BEGIN { printf "%.2f", (r > 0 ? o / r : 0) }')
      row "$name: the same stamps from RtMidi, p50 / p99 / max" "$r50 / $r99 / $rmax us" "" ""
      row "$name: input stamp error p99, ours / RtMidi" "$p99 / $r99 us = $ratio" "<= 1" "$(verdict "$ratio" 1)"
    else
      row "$name: RtMidi's stamps" "none came (see $work/rtmidi.err)" "" "not measured"
    fi
  else
    row "$name: input stamps" "ours: $(wc -l <"$work/ours-stamps.txt" 2>/dev/null || echo 0) of $(wc -l <"$work/truth.txt") (see $work)" \
      "p99 <= $target us" "not measured"
  fi
else
  row "$name: input stamps" "the peer did not come up (see $work/peer.err)" "" "not measured"
  kill "$peer" 2>/dev/null || true
fi

# ---- (b) scheduled output ----
schedule() {
  local kind="$1"
  mkfifo "$work/record-$kind.in"
  "$out/bench/bench_timed_peer" record recorder <"$work/record-$kind.in" >"$work/recorded-$kind.txt" 2>"$work/recorder.err" &
  local recorder=$!
  exec 4>"$work/record-$kind.in"
  if wait_port recorder:in; then
    if [[ $kind == stamped ]]; then
      java_bench schedule recorder:in "$count" 10 200 >"$work/send-$kind.txt" 2>&1 || true
    else
      java_bench unstamped recorder:in "$count" 10 >"$work/send-$kind.txt" 2>&1 || true
    fi
  fi
  exec 4>&-
  wait "$recorder" || true
  awk 'NF == 3 && substr($2, 1, 2) == "90" { printf "%.0f\n", $3 - 10000 * (n++) }' "$work/recorded-$kind.txt" >"$work/$kind-error.txt"
  [[ $(wc -l <"$work/$kind-error.txt") -eq $count ]] || return 1
  spread "$work/$kind-error.txt"
}
if figures=$(schedule stamped); then
  read -r p50 p99 max <<<"$figures"
  row "$name: notes sent 200 ms ahead with stamps, error from the asked time p50 / p99 / max" \
    "$p50 / $p99 / $max us" "p99 <= $target us" "$(verdict "$p99" "$target")"
else
  row "$name: scheduled output" "not every note arrived (see $work)" "p99 <= $target us" "not measured"
fi
if figures=$(schedule unstamped); then
  read -r p50 p99 max <<<"$figures"
  row "$name: the same notes sent at their time without stamps, p50 / p99 / max" "$p50 / $p99 / $max us" "" ""
fi
