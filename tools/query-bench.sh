#!/usr/bin/env bash
# Builds korvane-query, the fake server farm and the benchmark driver
# without sanitizers (build/bench) and measures the tool against farms of
# 1,000 and 5,000 servers on loopback in three scenarios: all answer at
# once; answers spread over 0 to 200 ms; 10% silent, 5% answering after
# 1.5 s and 5% losing their first request; then a find of a player nobody
# has on 5,000 servers, and the mixed scenario at 20,000 and 100,000; last,
# 5,000 servers that predate validation all answering at once, and the
# ratio of their time to the validating ones'. The farm's servers validate
# addresses (they challenge, as late as they answer). Prints, for each, the
# answerable servers that answered, the wall time and the tool's peak
# memory. Arguments go to the driver (e.g. --servers 5000 --scenarios
# mixed, --validation legacy, --hostile 1, --players 3635, or -- --legacy
# for the tool).
#
#   tools/query-bench.sh --wine [ARGUMENTS]   the Windows build under Wine
#
# With --wine it measures korvane-query.exe (build/win32) under Wine
# instead, 5,000 servers in the three scenarios unless told otherwise,
# each beside the least Winsock work of asking the same farm
# (korvane_winsock_floor.exe, run under Wine right after it), with the
# ratio of the two.
set -euo pipefail
cd "$(dirname "$0")/.."

wine_build=0
if [ "${1:-}" = "--wine" ]; then
  wine_build=1
  shift
fi
tools/setup.sh
cmake --preset bench >/dev/null
cmake --build build/bench --target korvane-query korvane-farm korvane-query-bench >/dev/null
if [ $wine_build -eq 0 ]; then
  build/bench/bin/korvane-query-bench --query build/bench/bin/korvane-query --farm build/bench/bin/korvane-farm \
    --require-all "$@" 2>/dev/null
  exit
fi
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target korvane-query korvane_winsock_floor >/dev/null
export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
fi
[ $# -gt 0 ] || set -- --servers 5000 --scenarios all,spread,mixed
build/bench/bin/korvane-query-bench --runner "$(command -v wine)" --query build/win32/bin/korvane-query.exe \
  --floor build/win32/bin/korvane_winsock_floor.exe --farm build/bench/bin/korvane-farm --require-all "$@" 2>/dev/null
