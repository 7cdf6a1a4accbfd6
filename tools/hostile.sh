#!/usr/bin/env bash
# Hostile cases against a server, over loopback UDP from forged sources
# (other loopback addresses, 127.0.x.y): a querier's set aimed at, a sweep
# of player ids before the clients, a forged flood beside a validated tool,
# and the amplification of every request type, with and without the proof
# trailer, at 1, 32, 256 and 3,635 players; 40 validated addresses asking
# twice a second, zero-cookie floods of 5,000 a second from one address
# and of 20,000 a second from forged sources while new korvane-query runs
# ask, and the roll of a client whose cookie expired (under Wine the floods
# come from the native build). Runs tests/hostile/Hostile.cpp
# twice: natively against the module's own sources in the simulated host
# (built without sanitizers, build/bench), and under Wine against the real
# Korvane.dll (build/native's cross build). Prints each run's tables; exits
# non-zero when a run misses a target. --quick: the suite's shorter timed
# runs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset bench >/dev/null
cmake --build build/bench --target korvane_hostile >/dev/null
cmake --preset native >/dev/null
cmake --build --preset native --target korvane_win32 >/dev/null

status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && "$OLDPWD/build/bench/bin/korvane_hostile" "$@") || status=1
echo
export WINEPREFIX="$PWD/build/native/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
[ -d "$WINEPREFIX" ] || wineboot --init
(cd "$work" && wine "$OLDPWD/build/native/win32/bin/korvane_hostile.exe" "$@" \
  --native-flooder "$OLDPWD/build/bench/bin/korvane_hostile") || status=1
[ $status -eq 0 ] || echo "hostile: a run missed a target" >&2
exit $status
