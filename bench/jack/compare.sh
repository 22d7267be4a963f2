#!/usr/bin/env bash
# Our provider beside RtMidi over JACK, on one `jackd -d dummy -r 48000`
# server per period size, then (where it is installed) on PipeWire with its
# quantum forced to the same sizes, in the same run: both go out through a
# thru client and back in, so they take the same road. Prints ROW lines for
# scripts/bench.sh, with ours/RtMidi ratios.
#
#   bench/jack/compare.sh BUILD-DIR QUICK(0|1) [cpu]
#   bench/jack/compare.sh --help
#
# With "cpu", only the CPU phase, at 64 frames. For a part of the run:
#   BENCH_JACK_SERVERS   "jackd pipewire" (PipeWire where it is installed)
#   BENCH_JACK_PERIODS   "64 256"
#   BENCH_JACK_PHASES    "latency,rate,sysex,cpu,timing" (cpu at 64 frames
#                        under jackd only; RtMidi's peer runs its latency,
#                        rate and SysEx phases whenever one of them is asked)
#   BENCH_JACK_BEFORE    another build folder of ours (as build/bench), whose
#                        receiving program the CPU phase measures beside
# jackd runs as "$TESSMIDI_TEST_JACK_PREFIX-bench-PERIOD" ("tessmidi-bench-PERIOD"
# without it), so that runs side by side on one machine do not meet.
#
# The servers, the thru client and the peers run in a private /dev/shm
# (a mount namespace of their own) when we are allowed to make one, so that
# no other JACK server on the machine, and no stale registry, meets ours.
set -euo pipefail
if [[ "${1:-}" == --help || "${1:-}" == -h || $# -lt 2 ]]; then
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
  exit 0
fi
out="$1"
quick="$2"
only="${3:-}"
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

# ---- the CPU phase ----
# Receiving programs side by side, measured from outside over the same
# windows: RtMidi's, ours (bench/java ReceiveCpu with the jar, one input open
# on the feed), the same Java program with the jar loaded and nothing open,
# and the same program without the jar (the JVM's own baseline). First all
# idle, then all receiving the feed's steady 1 kHz.
hz=$(getconf CLK_TCK)
# A process's CPU time two ways: "ticks<TAB>nanoseconds". The ticks are
# utime + stime from /proc/PID/stat, which count every thread that ever ran,
# in steps of 1/CLK_TCK s (10 ms: 0.1 % of a core over 10 s, a seventh of
# RtMidi's whole figure). The nanoseconds are the sum of the threads' run
# time in /proc/PID/task/*/schedstat, exact, but blind to a thread that
# ends within the window; the ticks show when that happened.
cpu_sample() {
  local ticks nanos
  ticks=$(sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }')
  nanos=$(cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%.0f", sum }')
  printf '%s\t%s\n' "$ticks" "$nanos"
}
# Every thread of a process: id, voluntary switches (each one a wake from
# sleep), name, CPU ticks (utime + stime), of them those in the kernel, and
# its run time in nanoseconds.
thread_wakes() {
  local task
  for task in /proc/"$1"/task/*; do
    printf '%s\t%s\t%s\t%s\t%s\n' "${task##*/}" "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null)" \
      "$(cat "$task/comm" 2>/dev/null)" "$(sed 's/^.*) //' "$task/stat" 2>/dev/null | awk '{ printf "%d\t%d", $12 + $13, $13 }')" \
      "$(awk '{ print $1 }' "$task/schedstat" 2>/dev/null)"
  done
}
# WAKES-BEFORE WAKES-AFTER SECONDS: wakes/s per thread present in both,
# busiest first: "rate<TAB>name".
wake_rates() {
  awk -F'\t' -v s="$3" 'NR == FNR { before[$1] = $2; next }
    ($1 in before) { printf "%.1f\t%s\n", ($2 - before[$1]) / s, $3 }' "$1" "$2" | sort -t$'\t' -k1,1gr
}
# The same files: "percent of a core<TAB>of it in the kernel<TAB>wakes/s<TAB>name"
# per thread, the most CPU first, to see where a program's time goes. The
# share is from the run time; the kernel's part from the ticks.
thread_usage() {
  awk -F'\t' -v s="$3" -v hz="$hz" 'NR == FNR { wakes[$1] = $2; kernel[$1] = $5; nanos[$1] = $6; next }
    ($1 in wakes) { printf "%.3f\t%.2f\t%.1f\t%s\n", ($6 - nanos[$1]) / 1e9 / s * 100,
      ($5 - kernel[$1]) / hz / s * 100, ($2 - wakes[$1]) / s, $3 }' "$1" "$2" | sort -t$'\t' -k1,1gr
}
# The busiest thread of ours (named "tessmidi ..."), as "rate name".
ours_busiest() { awk -F'\t' '$2 ~ /^tessmidi/ { printf "%s (%s)", $1, $2; exit }' "$1"; }

cpu_phase() {
  local name="$1" window=10 dir="$out/cpu-jack"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$out/bench/midi_feed" benchfeed 1000 >"$dir/feed.log" 2>&1 &
  local feed_pid=$!
  local ready=0
  for _ in $(seq 100); do
    grep -q ready "$dir/feed.log" 2>/dev/null && ready=1 && break
    sleep 0.1
  done
  if ((!ready)); then
    row "$name: CPU phase" "the feed did not start (see cpu-jack/feed.log)" "" "not measured"
    kill "$feed_pid" 2>/dev/null || true
    return
  fi
  local java=(java -Xss4m -Dtessmidi.bus=true)
  local programs=(rtmidi ours loaded jvm) pids=() fd=10 p
  # Another build of ours beside, for a before and after in the same windows.
  [[ -n "${BENCH_JACK_BEFORE:-}" ]] && programs+=(before)
  for p in "${programs[@]}"; do
    mkfifo "$dir/$p.in"
    case "$p" in
      rtmidi) "$out/bench/rtmidi_peer" --receive "rtmidi cpu" <"$dir/$p.in" >"$dir/$p.out" 2>&1 & ;;
      ours) "${java[@]}" -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out" \
        tessmidi.ReceiveCpu benchfeed:out <"$dir/$p.in" >"$dir/$p.out" 2>&1 & ;;
      loaded) "${java[@]}" -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out" \
        tessmidi.ReceiveCpu <"$dir/$p.in" >"$dir/$p.out" 2>&1 & ;;
      jvm) "${java[@]}" -cp "$out/tessmidi-bench.jar" tessmidi.ReceiveCpu <"$dir/$p.in" >"$dir/$p.out" 2>&1 & ;;
      before) "${java[@]}" -cp "$BENCH_JACK_BEFORE/tessmidi.jar:$out/tessmidi-bench.jar" \
        -Djava.library.path="$BENCH_JACK_BEFORE" tessmidi.ReceiveCpu benchfeed:out <"$dir/$p.in" >"$dir/$p.out" 2>&1 & ;;
    esac
    pids+=($!)
    # Held open by this script: the program ends when it is closed.
    eval "exec $fd>\"\$dir/\$p.in\""
    fd=$((fd + 1))
  done
  for _ in $(seq 200); do
    ready=1
    for p in "${programs[@]}"; do grep -q READY "$dir/$p.out" 2>/dev/null || ready=0; done
    ((ready)) && break
    sleep 0.1
  done
  jack_connect benchfeed:out "rtmidi cpu:in" >/dev/null 2>&1 || true
  sleep 3  # start-up work (class loading, the compilers) settles

  # measure TAG: CPU % of a core of each program over one window, into
  # $dir/TAG.cpu ("program<TAB>percent<TAB>percent from the ticks"), and
  # each thread's wakes/s into $dir/TAG.PROGRAM.wakes. The first figure is
  # the run time's, or the ticks' where they count more than two ticks
  # above it (a thread ended within the window).
  measure() {
    local tag="$1" i
    local before=()
    for i in "${!programs[@]}"; do
      before[i]=$(cpu_sample "${pids[i]}")
      thread_wakes "${pids[i]}" >"$dir/$tag.${programs[i]}.before"
    done
    local start=$(date +%s.%N)
    sleep "$window"
    local end=$(date +%s.%N)
    local seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    : >"$dir/$tag.cpu"
    for i in "${!programs[@]}"; do
      local after=$(cpu_sample "${pids[i]}")
      thread_wakes "${pids[i]}" >"$dir/$tag.${programs[i]}.after"
      awk -v a="${before[i]}" -v b="$after" -v hz="$hz" -v s="$seconds" -v p="${programs[i]}" 'BEGIN {
        split(a, x, "\t"); split(b, y, "\t")
        ticks = (y[1] - x[1]) / hz; run = (y[2] - x[2]) / 1e9
        used = ticks > run + 2 / hz ? ticks : run
        printf "%s\t%.3f\t%.2f\n", p, used / s * 100, ticks / s * 100 }' >>"$dir/$tag.cpu"
      wake_rates "$dir/$tag.${programs[i]}.before" "$dir/$tag.${programs[i]}.after" "$seconds" \
        >"$dir/$tag.${programs[i]}.wakes"
      thread_usage "$dir/$tag.${programs[i]}.before" "$dir/$tag.${programs[i]}.after" "$seconds" \
        >"$dir/$tag.${programs[i]}.threads"
    done
  }
  # Several windows, each with every program in it: a machine's noise that
  # comes and goes then meets all of them, and the median window is shown.
  local rounds=5 round
  ((quick)) && rounds=1
  for round in $(seq "$rounds"); do measure "idle.$round"; done
  kill -USR1 "$feed_pid"
  # The JVM compiles the receiving road once it runs hot, which takes some
  # thousand messages: the window measures what comes after.
  sleep $( ((quick)) && echo 5 || echo 15)
  for round in $(seq "$rounds"); do measure "receiving.$round"; done
  kill -USR2 "$feed_pid"
  sleep 0.5
  for fd in $(seq 10 $((10 + ${#programs[@]} - 1))); do eval "exec $fd>&-"; done
  for i in "${!pids[@]}"; do wait "${pids[i]}" 2>/dev/null || true; done
  kill "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null || true

  # cpu TAG PROGRAM [COLUMN]: its percent in that window (3: from the ticks).
  cpu() { awk -F'\t' -v p="$2" -v c="${3:-2}" '$1 == p { print $c }' "$dir/$1.cpu"; }
  above() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
  # compare PHASE [PROGRAM]: into $dir/PHASE.PROGRAM.compare one line per
  # window, "PROGRAM above the JVM's<TAB>RtMidi's<TAB>ratio<TAB>the same two
  # from the ticks", then the median window's line last. PROGRAM is ours by
  # default.
  compare() {
    local phase="$1" program="${2:-ours}" r
    for r in $(seq "$rounds"); do
      local t="$phase.$r"
      printf '%s\t%s\t%s\t%s\n' "$(above "$(cpu "$t" "$program")" "$(cpu "$t" jvm)")" "$(cpu "$t" rtmidi)" \
        "$(above "$(cpu "$t" "$program" 3)" "$(cpu "$t" jvm 3)")" "$(cpu "$t" rtmidi 3)"
    done | awk -F'\t' '{ printf "%s\t%s\t%.2f\t%s\t%s\n", $1, $2, ($2 > 0 ? $1 / $2 : 99), $3, $4 }' >"$dir/$phase.$program.compare"
    sort -t$'\t' -k3,3g "$dir/$phase.$program.compare" | sed -n "$(( (rounds + 1) / 2 ))p" >>"$dir/$phase.$program.compare"
  }
  # The median window's figures and every window's ratio, for a row.
  summary() {
    awk -F'\t' -v n="$rounds" 'NR <= n { ratios = ratios (NR > 1 ? ", " : "") $3 }
      NR == n + 1 { printf "%.2f / %.2f %% = %.2f (%s%s; from the ticks %.2f / %.2f %%)", $1, $2, $3,
        (n > 1 ? "median of " n " windows: " : "one window: "), ratios, $4, $5 }' "$dir/$1.ours.compare"
  }
  median_ratio() { tail -n 1 "$dir/$1.ours.compare" | cut -f3; }
  compare idle
  compare receiving
  row "$name: CPU of the JVM alone (the same program without the jar), idle / while the feed runs" \
    "$(cpu idle.1 jvm) / $(cpu receiving.1 jvm) % of a core (first window)"
  row "$name: CPU with the jar loaded and nothing open, above the JVM's" \
    "$(above "$(cpu idle.1 loaded)" "$(cpu idle.1 jvm)") % of a core (first window)"
  local ratio verdict
  ratio=$(median_ratio idle)
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1 ? "met" : "NOT MET") }')
  row "$name: CPU idle, one input open, ${window} s windows: ours above the JVM's / RtMidi's" "$(summary idle)" \
    "<= 1 x" "$verdict"
  ratio=$(median_ratio receiving)
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 2 ? "met" : "NOT MET") }')
  row "$name: CPU receiving 1 kHz, ${window} s windows: ours above the JVM's / RtMidi's" "$(summary receiving)" \
    "<= 2 x" "$verdict"
  if [[ -n "${BENCH_JACK_BEFORE:-}" ]]; then
    compare idle before
    compare receiving before
    row "$name: CPU idle / receiving 1 kHz, the build in BENCH_JACK_BEFORE, against RtMidi's" \
      "$(tail -n 1 "$dir/idle.before.compare" | cut -f1-3 | tr '\t' ' ') / $(tail -n 1 "$dir/receiving.before.compare" | cut -f1-3 | tr '\t' ' ')"
  fi
  row "$name: messages received in the CPU phase, ours / RtMidi" \
    "$(awk '/^RECEIVED/ { print $2 }' "$dir/ours.out") / $(awk '/^RECEIVED/ { print $2 }' "$dir/rtmidi.out")"
  # The busiest of ours in any window of the phase.
  local tag p busiest
  for tag in idle receiving; do
    for p in loaded ours; do
      busiest=$(cat "$dir/$tag".*."$p.wakes" | sort -t$'\t' -k1,1gr | ours_busiest /dev/stdin)
      local rate=${busiest%% *}
      local what="jar loaded, nothing open"
      [[ $p == ours ]] && what="one input open"
      if [[ $tag == idle ]]; then
        verdict=$(awk -v r="${rate:-0}" 'BEGIN { print (r <= 1 ? "met" : "NOT MET") }')
        row "$name: wakes/s of our busiest thread, idle, $what" "${busiest:-none}" "<= 1/s" "$verdict"
      elif [[ $p == ours ]]; then
        row "$name: wakes/s of our busiest thread, receiving 1 kHz" "${busiest:-none}"
      fi
    done
  done
  row "$name: wakes/s of the busiest threads, idle with one input open, ours; RtMidi" \
    "$(head -n 3 "$dir/idle.1.ours.wakes" | awk -F'\t' '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }'); $(head -n 2 "$dir/idle.1.rtmidi.wakes" | awk -F'\t' '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $2, $1 }')"
}

# Our provider's names for the thru client's ports, as it lists them.
our_out="${BENCH_JACK_OUT:-benchthru:in}"
our_in="${BENCH_JACK_IN:-benchthru:out}"

# PipeWire's libjack, where it is installed: the same road under PipeWire.
pw_jack=""
for dir in /usr/lib/*/pipewire-0.3/jack /usr/lib/pipewire-0.3/jack; do
  [[ -e "$dir/libjack.so.0" ]] && pw_jack="$dir" && break
done
servers=()
for server in ${BENCH_JACK_SERVERS:-jackd pipewire}; do
  case "$server" in
    jackd) servers+=(jackd) ;;
    pipewire)
      [[ -z "$only" && -n "$pw_jack" ]] && command -v pipewire >/dev/null && command -v pw-metadata >/dev/null &&
        servers+=(pipewire)
      ;;
  esac
done
wanted_phases=",${BENCH_JACK_PHASES:-latency,rate,sysex,cpu,timing},"
wants() { [[ "$wanted_phases" == *",$1,"* ]]; }
plain_library_path="${LD_LIBRARY_PATH:-}"
pw_runtime=""

# Starts the server of the round; true once JACK clients can join it.
start_server() {
  local server="$1" period="$2" log="$3"
  if [[ "$server" == jackd ]]; then
    export JACK_DEFAULT_SERVER="${TESSMIDI_TEST_JACK_PREFIX:-tessmidi}-bench-$period"
    jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$period" >"$log" 2>&1 &
    jackd_pid=$!
  else
    # Its socket lives in the runtime folder: one of our own. By default its
    # libjack turns a note-on of velocity 0 into a note-off.
    pw_runtime=$(mktemp -d /tmp/tessmidi-bench-pw.XXXXXX)
    export XDG_RUNTIME_DIR="$pw_runtime"
    export PIPEWIRE_PROPS='{ jack.fix-midi-events = false }'
    export LD_LIBRARY_PATH="$pw_jack${plain_library_path:+:$plain_library_path}"
    pipewire >"$log" 2>&1 &
    jackd_pid=$!
    for _ in $(seq 100); do [[ -e "$pw_runtime/pipewire-0" ]] && break; sleep 0.1; done
    pw-metadata -n settings 0 clock.force-quantum "$period" >/dev/null 2>&1 || true
    pw-metadata -n settings 0 clock.force-rate 48000 >/dev/null 2>&1 || true
  fi
  local _
  for _ in $(seq 100); do
    jack_lsp >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Back to jackd's libjack after a PipeWire round.
end_server_round() {
  if [[ -n "$pw_runtime" ]]; then
    rm -rf "$pw_runtime"
    pw_runtime=""
    unset XDG_RUNTIME_DIR PIPEWIRE_PROPS
    export LD_LIBRARY_PATH="$plain_library_path"
  fi
}

for server in "${servers[@]}"; do
for period in ${BENCH_JACK_PERIODS:-64 256}; do
  [[ "$only" == cpu && $period != 64 ]] && continue
  # File names and labels: jackd's as they always were, PipeWire's apart.
  if [[ "$server" == jackd ]]; then
    s="" label="jack-$period" name="JACK $period frames"
  else
    s="-pw" label="pipewire-$period" name="PipeWire $period frames"
  fi
  if ! start_server "$server" "$period" "$out/$server-$period.log"; then
    row "$name: server" "did not start (see $server-$period.log)" "" "not measured"
    stop_all
    end_server_round
    continue
  fi
  if [[ "$only" == cpu ]]; then
    cpu_phase "$name"
    stop_all
    continue
  fi
  "$out/bench/midi_thru" benchthru 15 >"$out/thru-$period$s.log" 2>&1 &
  thru_pid=$!
  sleep 0.5

  rt="$out/rtmidi-$period$s.log"
  ours="$out/ours-jack-$period$s.log"
  : >"$rt"
  : >"$ours"
  : >"$out/native-jack-$period$s.log"
  phases=""
  for phase in latency rate sysex; do wants $phase && phases+="${phases:+,}$phase"; done
  # The old in-process row of polling CPU, beside the CPU phase.
  [[ $server == jackd && $period == 64 ]] && wants cpu && phases+="${phases:+,}cpu"
  if wants latency || wants rate || wants sysex; then
    "$out/bench/rtmidi_peer" benchthru "$out" "$quick" >"$rt" 2>"$out/rtmidi-$period$s.err" || true
    mv -f "$out/latency-rtmidi.txt" "$out/latency-rtmidi-$period$s.txt" 2>/dev/null || true
  fi
  # Our native side alone over the same road: what the Java hop adds is the
  # difference.
  if wants latency; then
    "$out/bench/native_latency" "$( ((quick)) && echo 3000 || echo 12000)" "$our_out" "$our_in" \
      "$name (native read callback)" >"$out/native-jack-$period$s.log" 2>&1 || true
  fi
  if [[ -n "$phases" ]]; then
    java -Xss4m -cp "$out/tessmidi.jar:$out/tessmidi-bench.jar" -Djava.library.path="$out" \
      -Dtessmidi.bus=true -Dtessmidi.bench.out="$out" -Dtessmidi.bench.only="$phases" \
      $( ((quick)) && echo -Dtessmidi.bench.quick=true) \
      tessmidi.EndToEndBench "$our_out" "$our_in" "$label" >"$out/ours-jack-$period$s.out" 2>"$ours" || true
  fi
  # The thru client has done its part. The CPU phase has a server of its
  # own clients only, as in its run alone.
  if [[ -n "$thru_pid" ]]; then
    kill "$thru_pid" 2>/dev/null && wait "$thru_pid" 2>/dev/null || true
    thru_pid=""
  fi
  [[ $server == jackd && $period == 64 ]] && wants cpu && cpu_phase "$name"
  # Time stamps in and out, on the same server.
  if wants timing; then
    bash "$here/timing.sh" "$out" "$period" "$quick" "$name" "$s" >"$out/timing-$period$s.log" 2>&1 || true
  fi
  stop_all
  end_server_round

  grep -a '^ROW' "$ours" | grep -av 'latency\|lossless\|losses begin\|SysEx' || true
  grep -a '^ROW' "$out/native-jack-$period$s.log" || true
  if wants timing; then
    grep -a '^ROW' "$out/timing-$period$s.log" || row "$name: timing phase" "failed (see timing-$period$s.log)" "" "not measured"
  fi
  rt_p50=$(field LATENCY rtmidi 3 "$rt")
  rt_p99=$(field LATENCY rtmidi 4 "$rt")
  our_p50=$(field LATENCY "$label" 3 "$ours")
  our_p99=$(field LATENCY "$label" 4 "$ours")
  # The hop to a Java receiver, which RtMidi's delivery in its callback does
  # not have, is a wake of the input thread, within a few microseconds.
  bound=1.05
  if ! wants latency; then
    :
  elif [[ -n "$rt_p50" && -n "$our_p50" ]]; then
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
  if ! wants rate; then
    :
  elif [[ -n "$rt_rate" && -n "$our_rate" ]]; then
    verdict=$(awk -v o="$our_rate" -v r="$rt_rate" 'BEGIN { print (o >= r ? "met" : "NOT MET") }')
    row "$name: highest lossless rate, ours / RtMidi" "$our_rate / $rt_rate msg/s" ">= RtMidi's" "$verdict"
    our_loss=$(field RATE "$label" 4 "$ours")
    rt_loss=$(field RATE rtmidi 4 "$rt")
    row "$name: losses begin at (asked), ours / RtMidi" \
      "$( ((our_loss == 0)) && echo none || echo "$our_loss") / $( ((rt_loss == 0)) && echo none || echo "$rt_loss") msg/s"
  else
    row "$name: lossless rate" "ours: ${our_rate:-none}, RtMidi: ${rt_rate:-none}" ">= RtMidi's" "not measured"
  fi
  wants sysex && for size in 32768 262144 1048576; do
    o=$(sysex_field "$label" "$size" "$ours")
    r=$(sysex_field rtmidi "$size" "$rt")
    verdict="NOT MET"
    [[ -n "$o" && "$o" != lost ]] && verdict=met
    row "$name: SysEx $((size / 1024)) KB sent whole, ours; RtMidi" \
      "${o:-none}${o:+$([[ $o != lost ]] && echo ' ms')}; ${r:-none}${r:+$([[ $r != lost ]] && echo ' ms')}" "intact" "$verdict"
  done
done
done

