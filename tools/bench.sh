#!/usr/bin/env bash
# Builds the native tree without sanitizers (build/bench) and measures the
# module, each figure beside its target:
# - korvane_benchmarks: the receive hook's pass-through of ordinary
#   datagrams on a real loopback socket against the platform's recvfrom in
#   the host's slot, in seven paired rounds, each round's ratio with the
#   median and spread (target: median at most 1.017); the notice entry;
# - korvane_module_benchmarks: what the hook adds to a stand-in receive
#   that makes one system call and returns a fixed datagram (target: at
#   most 7 ns), and the module's own cost of answered status queries and
#   player lookups against a thin host at 1 to 1024 players (targets: at
#   most 12 ns a player at 256 and 1024, 1024 at most 4.2 times 256), and
#   hostile datagrams past their allowance at 256 bound players, from one
#   source and from 300 in turn (target: at most 150 ns a datagram);
# - tools/count_hook_instructions.sh: callgrind's count of what a read
#   through the hook executes beyond a direct one (target: at most 16);
# - tools/count_module_instructions.sh: callgrind's counts of the answered
#   query rows and the rows past the allowance (one source), through the
#   whole hook, as references beside the timed rows (no target; it fails
#   only when a row's own run fails).
# Exits non-zero when any target is missed. Arguments go to both benchmark
# programs (e.g. --benchmark_filter=PassThrough).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
# The preset builds the benchmark programs and the pass-through count; the
# module count is built by name.
cmake --build --preset bench --target korvane_module_count
status=0
build/bench/bin/korvane_benchmarks --benchmark_color=false "$@" || status=1
echo
build/bench/bin/korvane_module_benchmarks --benchmark_color=false "$@" || status=1
echo
tools/count_hook_instructions.sh build/bench/bin/korvane_pass_through_count || status=1
echo
tools/count_module_instructions.sh build/bench/bin/korvane_module_count || status=1
[ $status -eq 0 ] || echo "bench: a figure missed its target or a run failed" >&2
exit $status
