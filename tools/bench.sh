#!/usr/bin/env bash
# Builds the native tree without sanitizers (build/bench) and measures the
# module on the host's hot paths: the benchmarks with their table (the
# receive hook's pass-through against a direct recvfrom, status queries and
# player lookups as the roster grows, the notice entry), then the hook's own
# instructions per ordinary datagram under callgrind. Arguments go to the
# benchmark program (e.g. --benchmark_filter=PassThrough).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
build/bench/bin/korvane_benchmarks --benchmark_color=false "$@"
echo
tools/count_hook_instructions.sh build/bench/bin/korvane_pass_through_count
