#!/usr/bin/env bash
# Builds the native tree without sanitizers (build/bench) and measures the
# module, each figure beside its target:
# - korvane_benchmarks: the receive hook's pass-through of ordinary
#   datagrams on a real loopback socket, in seven rounds that read with the
#   platform's recvfrom, a bare forwarding entry, the same entry returning by
#   a jump and the hook in the host's slot in turn: the hook over the bare
#   entry of the same rounds (target: median at most 1.005), and the bare
#   and jumping entries over recvfrom, the machine's cost of a call level
#   (no target); the notice entry;
# - korvane_module_benchmarks: the same four over a stand-in receive that
#   makes one system call and returns a fixed datagram (the hook less the
#   bare entry printed with no target: it is below what code placement
#   moves such entries by), the module's time a player of answered status
#   queries and player lookups against a thin host from the difference of
#   1024 and 256 players, against a reference walk of the same passes
#   (target with names below 0x80: at most 1.3 times it), and hostile
#   datagrams past their allowance at 256 bound players, from one source
#   and from 300 in turn (target: at most 150 ns a datagram);
# - tools/count_hook_instructions.sh: callgrind's count of what a read
#   through the hook executes beyond a direct one (target: at most 15);
# - tools/count_module_instructions.sh: callgrind's counts, on the module
#   compiled as the DLL compiles it (preset bench: KORVANE_SHIPPED_CODE), of
#   the answered query rows, the module's own a player from the difference
#   of 1024 and 256 players (targets: StatusQuery 60, FindPlayer 45, either
#   with fifteen units of 0x80 and more a name 130; 1024 over 256 at most
#   4.2 for every row), and of a challenge, an unbound roll on a full
#   server and the rows past the allowance as references. The benchmarks'
#   random source gives a fixed key, so every count is the same run to run.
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
