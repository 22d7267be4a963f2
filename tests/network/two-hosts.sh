#!/usr/bin/env bash
# MIDI from one machine to another through JACK and qmidinet, Debian's ipMIDI
# gateway: two network namespaces joined by a veth pair stand for the two
# machines, each with its own JACK server (dummy driver) and its own qmidinet
# in JACK mode. A Java program on one side sends a numbered stream to its
# qmidinet; a Java program on the other side must get all of it, whole and
# in order, from its own qmidinet; then the same the other way.
# All traffic stays inside the two namespaces, on link-local addresses.
# Needs root (for the namespaces); exits 77, which CTest counts as skipped,
# with one line saying why, where it cannot run.
#   Usage: two-hosts.sh PEER_CLASSPATH
set -uo pipefail
classpath="$1"
count=2000

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "making network namespaces needs root"
for program in ip jackd jack_lsp qmidinet java; do
  command -v "$program" >/dev/null || skip "$program is not installed"
done

# The namespaces and links are named after this run; the JACK servers have
# fixed names of the suite's own (tessmidi-net-a, -b), since JACK frees a
# killed server's registry slot only when a server of that name starts again.
tag="tm$$"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$tag-a" 2>/dev/null
  ip netns del "$tag-b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log; do
    echo "--- $(basename "$log")"
    tail -20 "$log"
  done
  exit 1
}

# Two hosts, 169.254.77.1 and .2, with a route for qmidinet's multicast group.
ip netns add "$tag-a" || skip "cannot make a network namespace here"
ip netns add "$tag-b" || skip "cannot make a network namespace here"
ip link add "$tag-va" type veth peer name "$tag-vb" || skip "cannot make a veth pair here"
ip link set "$tag-va" netns "$tag-a"
ip link set "$tag-vb" netns "$tag-b"
number=1
for side in a b; do
  ip -n "$tag-$side" addr add "169.254.77.$number/16" dev "$tag-v$side"
  ip -n "$tag-$side" link set lo up
  ip -n "$tag-$side" link set "$tag-v$side" up
  ip -n "$tag-$side" route add 224.0.0.0/4 dev "$tag-v$side"
  number=$((number + 1))
done

# host SIDE: sets `prefix` to what runs a command on one host, with that
# host's JACK server and a home of its own (qmidinet keeps its settings there).
host() {
  mkdir -p "$work/home-$1"
  prefix=(ip netns exec "$tag-$1" env JACK_DEFAULT_SERVER="tessmidi-net-$1" JACK_NO_AUDIO_RESERVATION=1
    HOME="$work/home-$1" QT_QPA_PLATFORM=offscreen)
}
on() {  # on SIDE COMMAND...
  host "$1"
  shift
  "${prefix[@]}" "$@"
}
start_on() {  # start_on SIDE LOG COMMAND...: in the background; `started` is its pid
  host "$1"
  local log="$2"
  shift 2
  # ip and env exec what follows them, so the pid is the command's own.
  "${prefix[@]}" "$@" >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}

# waits (up to 10 s) until jack_lsp on SIDE lists PORT
wait_for_port() {
  for _ in $(seq 100); do
    on "$1" jack_lsp 2>/dev/null | grep -qx "$2" && return 0
    sleep 0.1
  done
  return 1
}

for side in a b; do
  start_on "$side" "$work/jackd-$side.log" jackd -n "tessmidi-net-$side" -d dummy -r 48000 -p 256
done
for side in a b; do
  wait_for_port "$side" system:capture_1 || fail "the JACK server of host $side did not start"
done
# A client that joins a server just started sometimes fails to open; it is
# started again.
for side in a b; do
  for attempt in 1 2 3; do
    start_on "$side" "$work/qmidinet-$side.log" qmidinet -g -a 0 -j 1 -i "$tag-v$side"
    wait_for_port "$side" QmidiNet:in_1 && break
    kill "$started" 2>/dev/null
    [[ $attempt -eq 3 ]] && fail "qmidinet did not join the JACK server of host $side"
  done
done

# one_way FROM TO: a stream from a Java program on FROM to one on TO; the
# receiver's exit status (0 whole, 2 messages missing but the rest whole and
# in order, 1 anything else).
one_way() {
  local from="$1" to="$2" ready="$work/ready-$2"
  rm -f "$ready"
  start_on "$to" "$work/receive-$to.log" java -Duser.home="$work/home-$to" -cp "$classpath" \
    tessmidi.network.NetworkPeer receive QmidiNet:out_1 "$count" "$ready"
  local receiver=$started
  for _ in $(seq 300); do
    [[ -f "$ready" ]] && break
    sleep 0.1
  done
  [[ -f "$ready" ]] || fail "the receiver on host $to did not start listening"
  local gateway_log="$work/qmidinet-$to.log" logged_before
  logged_before=$(wc -l <"$gateway_log")
  on "$from" java -Duser.home="$work/home-$from" -cp "$classpath" tessmidi.network.NetworkPeer \
    send QmidiNet:in_1 "$count" >"$work/send-$from.log" 2>&1 || fail "the sender on host $from failed"
  wait "$receiver"
  local status=$?
  local result
  result=$(tail -1 "$work/receive-$to.log")
  echo "host $from to host $to: $result"
  # qmidinet on the receiving host says of each event that it could not place
  # in its JACK cycle (it came too late on a loaded machine) "time parameter
  # is out of range", and drops it. Messages missing beyond those are ours.
  if [[ $status -eq 2 ]]; then
    local dropped received
    dropped=$(tail -n +"$((logged_before + 1))" "$gateway_log" | grep -c "time parameter is out of range")
    received=$(sed -n 's/^received \([0-9]*\) of.*/\1/p' <<<"$result")
    echo "host $from to host $to: qmidinet on host $to dropped $dropped events it could not place in time"
    [[ -n "$received" ]] && ((count - received <= dropped)) && status=3
  fi
  return $status
}

# The gateway's UDP and the dummy drivers' cycles can drop a few messages on
# a loaded machine: a stream that only missed some is sent once more. Any
# message out of order, cut or changed fails at once. A stream whose missing
# messages are all ones the receiving gateway said it dropped (status 3)
# passes: what reached our side came whole and in order.
stream_from() {
  local from="$1" to="$2" status
  for attempt in 1 2; do
    one_way "$from" "$to"
    status=$?
    [[ $status -eq 0 || $status -eq 3 ]] && return 0
    [[ $status -eq 2 && $attempt -eq 1 ]] || break
    echo "host $from to host $to: messages missing, the stream is sent once more"
  done
  fail "host $to did not get host $from's stream whole and in order"
}

stream_from a b
stream_from b a
