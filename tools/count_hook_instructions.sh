#!/usr/bin/env bash
# Counts with callgrind everything that a read through the hook in the
# host's slot executes beyond a read with the platform's recvfrom in the
# slot: the same program reads the same ordinary datagrams once each way,
# callgrind collects only inside its reading function, and the difference of
# the two totals, per datagram, is what the hook adds (its entry, the call
# through its binding, anything in between). The hook's own instructions are
# shown beside it. Exits non-zero when the figure misses its target.
# Usage: count_hook_instructions.sh [program] [datagrams]
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/bin/korvane_pass_through_count}
datagrams=${2:-10000}
target=15
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions collected in the reading function for one mode.
count() {
  valgrind --tool=callgrind --toggle-collect=ReadThroughSlot --callgrind-out-file="$work/$1" \
    "$program" "$1" "$datagrams" >"$work/$1.log" 2>&1 || {
    cat "$work/$1.log" >&2
    echo "count_hook_instructions: the $1 run failed" >&2
    exit 1
  }
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/$1" | head -1
}
# Self cost of one function in the hooked run: "1,234 (5.6%)  file:function [object]".
self_cost() {
  callgrind_annotate --inclusive=no --auto=no --threshold=100 "$work/hook" |
    awk -v fn="$1" '{ for (i = 1; i <= NF; ++i) if ($i ~ (":" fn "($|\\()")) { gsub(",", "", $1); sum += $1 } }
                    END { print sum + 0 }'
}
per_datagram() { awk -v total="$1" -v n="$datagrams" 'BEGIN { printf "%.2f", total / n }'; }

direct=$(count direct)
hooked=$(count hook)
added=$(awk -v d="$direct" -v h="$hooked" -v n="$datagrams" 'BEGIN { printf "%.2f", (h - d) / n }')

printf 'callgrind, %s ordinary datagrams read through the host slot (instructions per datagram)\n' "$datagrams"
printf '  %-52s %8s\n' "platform's recvfrom in the slot, whole read" "$(per_datagram "$direct")"
printf '  %-52s %8s\n' "hook in the slot, whole read" "$(per_datagram "$hooked")"
printf '  %-52s %8s  target: at most %s\n' "added by the hook (difference)" "$added" "$target"
printf '  %-52s %8s\n' "of which ReceiveHook's own" "$(per_datagram "$(self_cost ReceiveHook)")"
printf '  %-52s %8s  (no ordinary datagram goes there)\n' "ReceiveHookTakePacket, the extension path" \
  "$(per_datagram "$(self_cost ReceiveHookTakePacket)")"
awk -v added="$added" -v target="$target" 'BEGIN { exit !(added > 0 && added <= target) }' || {
  echo "count_hook_instructions: the hook adds $added instructions per datagram, over $target" >&2
  exit 1
}
