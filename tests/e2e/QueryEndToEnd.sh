#!/usr/bin/env bash
# The Linux korvane-query against the real Korvane.dll: a simulated server
# and client under Wine, the client's wheel roll confirmed, then the tool's
# status, find and tell, each checked against what the instances saw.
#   QueryEndToEnd.sh WINE HOST_EXE QUERY_PROGRAM
set -uo pipefail
wine=$1 host=$2 query=$3
work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
wait_for() {
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no \"$2\" in $1"
  cat "$1"
  exit 1
}
expect_in() {
  case "$1" in *"$2"*) ;; *) fail "expected $2 in: $1" ;; esac
}

# Both instances take ports the system chooses; the server names its own.
"$wine" "$host" server 0 >server.log 2>&1 &
pids+=($!)
wait_for server.log "serving on"
port=$(sed -n 's/.*serving on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' server.log | head -n 1)
[ -n "$port" ] || { fail "no port in server.log"; cat server.log; exit 1; }
"$wine" "$host" client 0 "$port" >client.log 2>&1 &
client=$!
pids+=($client)
wait_for client.log "confirms the roll"

status=$("$query" --json status "127.0.0.1:$port")
[ $? -eq 0 ] || fail "status exit code"
expect_in "$status" '"answered":true'
expect_in "$status" '"options":{"AUTO_SHIELD":false,"BERSERKER_SHIED_BLOCK":false,"EXTENSION_MESSAGES":true,"GREAT_SWORD_BLOKING_WALK":false,"MOUSE_KEYBOARD_ROLL":true,"word":40}'
expect_in "$status" '"roster":[{"name":"Warden","object_byte":7,"side":0},{"name":"Rook","object_byte":9,"side":0},{"name":"Ivy","object_byte":11,"side":1}]'
expect_in "$status" '"text_0":"Korvane arena"'
expect_in "$status" '"u32_48":65540'

# The same server from a list on stdin, in the game_ip.txt style with --port.
listed=$(printf '# one server\r\n127.0.0.1\r\n' | "$query" --json status --port "$port" -f - 2>/dev/null)
[ $? -eq 0 ] || fail "status from a list exit code"
expect_in "$listed" '"roster":[{"name":"Warden","object_byte":7,"side":0},{"name":"Rook","object_byte":9,"side":0},{"name":"Ivy","object_byte":11,"side":1}]'

found=$("$query" --json find Ivy "127.0.0.1:$port")
[ $? -eq 0 ] || fail "find exit code"
expect_in "$found" '"found":{"object_byte":11,"side":1,"text":""}'
"$query" --timeout 0.3 --retries 0 find ivy "127.0.0.1:$port" >/dev/null 2>&1
[ $? -eq 1 ] || fail "a name in the wrong case is found"

told=$("$query" tell "127.0.0.1:$port" Rook "Well rolled, Rook!")
[ $? -eq 0 ] || fail "tell exit code"
wait_for client.log 'shows the message "Well rolled, Rook!"'
wait "$client" || fail "the client's part"
printf quit >"/dev/udp/127.0.0.1/$port"
wait_for server.log "stops"

[ $failures -eq 0 ] || { cat server.log client.log; exit 1; }
echo "korvane-query end to end: PASSED"
