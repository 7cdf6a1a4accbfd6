#!/usr/bin/env bash
# Counts with callgrind what the receive hook itself executes for each
# ordinary datagram, apart from the platform call it forwards to: the
# instructions of ReceiveHook per datagram that a program reads through the
# host's slot. The platform's receive and the C library's recvfrom are shown
# beside it, not counted. Usage: count_hook_instructions.sh [program] [datagrams]
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/bin/korvane_pass_through_count}
datagrams=${2:-10000}
target=20
out=$(mktemp)
trap 'rm -f "$out"' EXIT

valgrind --tool=callgrind --callgrind-out-file="$out" "$program" "$datagrams" >/dev/null 2>&1
# Self cost per function: "1,234 (5.6%)  file:function [object]".
self_cost() {
  callgrind_annotate --inclusive=no --auto=no --threshold=100 "$out" |
    awk -v fn="$1" '{ for (i = 1; i <= NF; ++i) if ($i ~ (":" fn "($|\\()")) { gsub(",", "", $1); sum += $1 } }
                    END { print sum + 0 }'
}
per_datagram() { awk -v total="$1" -v n="$datagrams" 'BEGIN { printf "%.1f", total / n }'; }

hook=$(per_datagram "$(self_cost ReceiveHook)")
platform=$(per_datagram "$(self_cost PlatformReceiveFrom)")
libc=$(per_datagram "$(self_cost recvfrom)")
extension=$(per_datagram "$(self_cost ReceiveHookTakePacket)")

printf 'callgrind, %s ordinary datagrams read through the hook in the host slot (instructions per datagram)\n' "$datagrams"
printf '  %-46s %6s  target: at most %s\n' "ReceiveHook, the hook's own" "$hook" "$target"
printf '  %-46s %6s  (not counted: the platform call)\n' "PlatformReceiveFrom, the platform receive" "$platform"
printf '  %-46s %6s  (not counted)\n' "recvfrom of the C library" "$libc"
printf '  %-46s %6s  (no ordinary datagram goes there)\n' "ReceiveHookTakePacket, the extension path" "$extension"
awk -v hook="$hook" -v target="$target" -v extension="$extension" \
  'BEGIN { exit !(hook > 0 && hook <= target && extension == 0) }'
