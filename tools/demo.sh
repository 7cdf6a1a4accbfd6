#!/usr/bin/env bash
# Builds Korvane.dll and korvane-query and plays a small game under Wine: a
# server and a client, each a simulated game instance with the real DLL,
# talking over loopback UDP. The server's player switches weapon roll on in
# the options window and saves; the client's wheel roll goes to the server as a
# request, is challenged for the proof of its address and sent again with the
# cookie, the server rolls and confirms with the echo, and korvane-query asks
# the server for its status (through a challenge as well) and sends the
# client's player a text.
#
#   tools/demo.sh           the two-instance game
#   tools/demo.sh --steps   a walk through each feature inside one instance
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target Korvane korvane_demo korvane_host korvane-query

export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Preparing a private Wine prefix in $WINEPREFIX ..."
  wineboot --init >/dev/null 2>&1
fi
bin="$PWD/build/win32/bin"

if [ "${1:-}" = "--steps" ]; then
  echo
  wine "$bin/korvane_demo.exe"
  echo
  echo "The DLL: $bin/Korvane.dll ($(stat -c %s "$bin/Korvane.dll") bytes)"
  exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a line matching the pattern shows up in the log.
wait_for() {
  local log=$1 pattern=$2
  for _ in $(seq 1 300); do
    grep -q "$pattern" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: gave up waiting for \"$pattern\"" >&2
  exit 1
}

query() {
  echo "[query]  \$ korvane-query $*"
  wine "$bin/korvane-query.exe" "$@" | sed -u 's/\r$//' | sed 's/^/[query]  /'
}

cd "$work"
echo
# Both instances take ports the system chooses; the server names its own.
(wine "$bin/korvane_host.exe" server 0 | sed -u 's/\r$//' | tee server.log) &
pids+=($!)
wait_for server.log "serving on"
server_port=$(sed -n 's/.*serving on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' server.log | head -n 1)
(wine "$bin/korvane_host.exe" client 0 "$server_port" | sed -u 's/\r$//' | tee client.log) &
client=$!
pids+=($client)
wait_for client.log "confirms the roll"

query status "127.0.0.1:$server_port"
query tell "127.0.0.1:$server_port" Rook "Well rolled, Rook!"
wait_for client.log "done:"
wait "$client"
printf quit >"/dev/udp/127.0.0.1/$server_port"
wait_for server.log "stops"
sleep 0.5
echo
echo "The DLL: $bin/Korvane.dll ($(stat -c %s "$bin/Korvane.dll") bytes); the walk through each feature: tools/demo.sh --steps"
