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
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset bench >/dev/null
cmake --build build/bench --target korvane-query korvane-farm korvane-query-bench >/dev/null
build/bench/bin/korvane-query-bench --query build/bench/bin/korvane-query --farm build/bench/bin/korvane-farm \
  --require-all "$@" 2>/dev/null
