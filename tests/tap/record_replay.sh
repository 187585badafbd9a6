#!/usr/bin/env bash
# The record-and-replay recipe of docs/API.md, run as a test: a session of the
# example client recorded through orvtap against orvsim, read back by tshark
# with the shipped dissector, rewritten by tshark, replayed by orvsim --replay
# to the same client (the same messages), and replayed to a client that
# departs from a filtered recording (reported, exit status 3).
#
#   record_replay.sh ORVSIM ORVTAP BASIC_CLIENT DISSECTOR TSHARK
set -eu
orvsim=$1 orvtap=$2 client=$3 dissector=$4 tshark=$5
if [ ! -x "$tshark" ]; then
  echo "tshark not found (Debian package tshark)"
  exit 1
fi
work=$(mktemp -d /tmp/orvtap-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{config,system,run,cwd}
export XDG_CONFIG_HOME=$work/config XDG_CONFIG_DIRS=$work/system XDG_RUNTIME_DIR=$work/run
fail() {
  echo "FAILED: $*"
  for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
}

# start NAME PROGRAM ARGS...: runs it with its output in NAME.log and returns
# once its first line ("listening ...") is out; the pid is in $started.
start() {
  local name=$1
  shift
  mkfifo "$work/$name.fifo"
  "$@" >"$work/$name.fifo" 2>&1 &
  started=$!
  pids+=("$started")
  exec {fd}<"$work/$name.fifo"
  local first=""
  read -r first <&"$fd" || true
  echo "$first" >"$work/$name.log"
  cat <&"$fd" >>"$work/$name.log" &
  exec {fd}<&-
  case $first in listening*) ;; *) fail "$name did not start: $first" ;; esac
}
# finish PID: waits for it; its exit status in $status.
finish() {
  status=0
  wait "$1" || status=$?
}
# The messages the client acted on: every line up to its sixth data message.
acted_on() { awk '/^data:/ { n++ } { if (n <= 6 && !/^received/) print } n == 6 { exit }' "$1"; }
run_client() { (cd "$work/cwd" && "$client" 6 >"$work/$1" 2>&1) || return $?; }

echo "=== record"
start sim "$orvsim" --no-registry --no-ipv4 --no-ipv6 --pipe realsim
sim=$started
start tap "$orvtap" --to-pipe realsim --capture "$work/session.pcapng"
tap=$started
run_client recorded.txt || fail "the client failed through the tap"
kill -INT "$tap" && finish "$tap"
[ "$status" -eq 0 ] || fail "orvtap exited with $status"
kill -INT "$sim" && finish "$sim"
grep -q 'client->sim Open size=296 sendId=1 name="basic_client"' "$work/tap.log" ||
  fail "the tap did not print the Open"
grep -q 'sim->client OpenReply size=308' "$work/tap.log" || fail "the tap did not print the reply"
# A client that closes with replies still unread resets the connection (the
# stand-in sends data at its period until it sees the close).
grep -q -E 'closed: (the client closed the connection|reading from the client failed: Connection reset)' \
  "$work/tap.log" || fail "no close line"

echo "=== tshark reads the capture with the dissector"
"$tshark" -X lua_script:"$dissector" -r "$work/session.pcapng" >"$work/tshark.log" 2>&1 ||
  fail "tshark could not read the capture"
frames=$(grep -c -E 'client->sim|sim->client' "$work/tap.log")
decoded=$(grep -c ORVASTRELL "$work/tshark.log")
[ "$frames" -eq "$decoded" ] || fail "the tap printed $frames frames, tshark decoded $decoded"
for line in 'client->sim Open sendId=1 name="basic_client"' \
            'client->sim AddToDataDefinition sendId=2 define=1 name="PLANE ALTITUDE" units="feet"' \
            'client->sim RequestDataOnSimObject sendId=5 request=1 define=1 period=3' \
            'client->sim SetDataOnSimObject sendId=6 define=1 count=1' \
            'sim->client OpenReply name="orvsim" hostId=0' \
            'sim->client SimObjectData request=1 define=1 count=3'; do
  grep -q -F "$line" "$work/tshark.log" || fail "tshark did not show: $line"
done
# Rewritten by tshark (every frame kept), and filtered with the dissector's
# fields: the set-data message left out.
"$tshark" -r "$work/session.pcapng" -w "$work/rewritten.pcapng" >/dev/null 2>&1 ||
  fail "tshark could not rewrite the capture"
"$tshark" -X lua_script:"$dissector" -r "$work/session.pcapng" \
  -Y 'not orvastrell.type == 0xF0000010' -w "$work/filtered.pcapng" >/dev/null 2>&1 ||
  fail "tshark could not filter the capture"

echo "=== replay to the same client"
start replay "$orvsim" --replay "$work/rewritten.pcapng" --replay-as-fast-as-possible --trace
replay=$started
run_client replayed.txt || fail "the client failed against the replay"
finish "$replay"
[ "$status" -eq 0 ] || fail "the replay exited with $status"
acted_on "$work/recorded.txt" >"$work/recorded.acted"
acted_on "$work/replayed.txt" >"$work/replayed.acted"
[ "$(grep -c '^data:' "$work/recorded.acted")" -eq 6 ] || fail "the recorded session is short"
diff "$work/recorded.acted" "$work/replayed.acted" || fail "the replayed session differs"

echo "=== a client that departs from the recording"
start departed "$orvsim" --replay "$work/filtered.pcapng" --replay-as-fast-as-possible
departed=$started
run_client departed.txt || true
finish "$departed"
[ "$status" -eq 3 ] || fail "the replay of a departed client exited with $status, not 3"
grep -q 'departs from the recording: message 6, SetDataOnSimObject (send id 6), is past the recording' \
  "$work/departed.log" || fail "no departure line"
echo "record, tshark, replay and departure: passed"
