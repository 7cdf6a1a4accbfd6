#!/usr/bin/env bash
# Counts with callgrind what the module benchmarks' rows execute through
# the whole hook, from its entry to its return: answered StatusQuery and
# FindPlayer (the last player) against the thin host at 256 and 1024
# players, with names below 0x80 and with fifteen units of 0x80 and more a
# name; a request answered with a Challenge and an unbound roll on a full
# server (256 bound players); and hostile datagrams past their allowance
# at 256 bound players from one source (with a trailer past the
# challenges' limit, a validated source past its allowance, a player's own
# source past its binding's) and a zero-cookie flood from 300 sources.
# Each row runs in korvane_module_count with the timed
# rows' own setup; callgrind collects only inside ReceiveHook, so the setup
# and the program around the hook stay out, and the program zeroes the
# counts of the setup's own receives before the measured ones. What
# ReceiveHook runs is all counted: the stand-in recvfrom, sendto and clock,
# and the thin host's functions, each shown beside the total. The counts
# are the same on any machine for the same binary. Targets: the module's
# own instructions a player from the difference of 1024 and 256 players
# (each answered row's own), and the whole count at 1024 over 256 players
# (at most 4.2); the rows past the allowance are references. Exits non-zero
# when a target is missed, a row's run fails (its own checks: every query
# answered with a reply of its size, nothing past the allowance acted on)
# or nothing was counted inside ReceiveHook. A row is a line of the tables
# below.
# Usage: count_module_instructions.sh [program] [datagrams]
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-build/bench/bin/korvane_module_count}
datagrams=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a row under callgrind; its output file is $work/$1 (a name without
# slashes), the row's arguments follow; $sources, when set, after the
# number of datagrams.
run() {
  local out=$1
  shift
  valgrind --tool=callgrind --toggle-collect=ReceiveHook --callgrind-out-file="$work/$out" \
    "$program" "$@" "$datagrams" ${sources:+"$sources"} </dev/null >"$work/$out.log" 2>&1 || {
    cat "$work/$out.log" >&2
    echo "count_module_instructions: the run of $* failed" >&2
    exit 1
  }
}
total() {
  local value
  value=$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$work/$1" | head -1)
  [ -n "$value" ] && [ "$value" -gt 0 ] || {
    echo "count_module_instructions: nothing counted inside ReceiveHook for $1" >&2
    exit 1
  }
  echo "$value"
}
# Inclusive cost of the code at the host's addresses (no object file: the
# thin host's jumps and the functions they reach), and of the program's
# stand-ins for the platform, as "host stand-ins". Annotated from the
# scratch directory: callgrind_annotate shortens the names of files under
# the current directory for some entries and not others, which would list a
# function twice.
parts() {
  (cd "$work" && callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$1") |
    awk '
      /^ *[0-9,]+ +\( *[0-9.]+%\) +[^ ]/ {
        cost = $1; gsub(",", "", cost)
        key = $0; sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", key)
        if (key ~ /^\?\?\?:0x[0-9a-f]+ \[\?\?\?\]$/) host += cost
        fn = key; sub(/^[^:]*:/, "", fn); sub(/ \[[^]]*\]$/, "", fn)
        if (key !~ /^\?\?\?:/ && (fn == "recvfrom" || fn == "sendto" || fn == "PlatformMilliseconds()"))
          standIns += cost
      }
      END { print host + 0, standIns + 0 }'
}
# Runs a row as run does and sets t, h and s to its total, host and
# stand-ins counts.
measure() {
  run "$@"
  t=$(total "$1")
  read -r h s <<<"$(parts "$1")"
}
each() { awk -v total="$1" -v n="$datagrams" 'BEGIN { printf "%.2f", total / n }'; }
# "target at most T: met" or "MISSED"; a miss is kept in a file, as the
# verdict is printed from a command substitution's subshell, and fails the
# script at its end.
verdict() {
  if awk -v value="$1" -v target="$2" 'BEGIN { exit !(value <= target) }'; then
    echo "target at most $2: met"
  else
    touch "$work/missed"
    echo "target at most $2: MISSED"
  fi
}

printf 'callgrind, %s datagrams a row: instructions collected inside\n' \
  "$datagrams"
printf 'ReceiveHook, the hook and all it runs, the stand-in recvfrom, sendto and clock and the thin\n'
printf 'host'"'"'s functions included\n'
printf '(host: the code at the host'"'"'s addresses, thin jumps and the functions they reach;\n'
printf 'stand-ins: the program'"'"'s recvfrom, sendto and clock; module: the rest)\n\n'
printf '  %-48s %10s %10s %9s %9s %10s\n' "answered, thin host (a query)" total "a player" host stand-ins module
# Each answered row at 256 and 1024 players: the module's instructions a
# player from the difference (at most the row's target), and the whole
# count at 1024 over 256 (at most 4.2).
while IFS='|' read -r query label target; do
  for players in 256 1024; do
    measure "$query-$players" "$query" "$players"
    declare "total_${query}_$players=$t" "module_${query}_$players=$((t - h - s))"
    printf '  %-48s %10s %10s %9s %9s %10s\n' "$label, $players players" "$(each "$t")" \
      "$(awk -v t="$t" -v n="$datagrams" -v p="$players" 'BEGIN { printf "%.2f", t / n / p }')" \
      "$(each "$h")" "$(each "$s")" "$(each "$((t - h - s))")"
  done
  low="total_${query}_256" high="total_${query}_1024"
  low_module="module_${query}_256" high_module="module_${query}_1024"
  whole=$(awk -v a="${!low}" -v b="${!high}" -v n="$datagrams" 'BEGIN { printf "%.2f", (b - a) / n / 768 }')
  own=$(awk -v a="${!low_module}" -v b="${!high_module}" -v n="$datagrams" \
    'BEGIN { printf "%.2f", (b - a) / n / 768 }')
  ratio=$(awk -v a="${!low}" -v b="${!high}" 'BEGIN { printf "%.3f", b / a }')
  printf '  %-48s %10s %10s %9s %9s %10s  %s\n' "  a player, (1024 - 256) / 768" "" "$whole" "" "" "$own" \
    "$(verdict "$own" "$target")"
  printf '  %-48s %10s  %s\n' "  1024 / 256 players" "$ratio" "$(verdict "$ratio" 4.2)"
done <<'EOF'
StatusQuery|StatusQuery|60
FindPlayer|FindPlayer of the last player|45
StatusQueryNonAscii|StatusQuery, 15 units of 0x80 and more a name|130
FindPlayerNonAscii|FindPlayer of the last, the same names|130
EOF

# A request's own cost at 256 bound players: a challenge (each answered,
# the clock past the challenges' refill before each), and an unbound roll
# on a full server (the stranger's allowance whole before each: the walk of
# the players, then the refusal).
printf '\n  %-48s %10s %10s %9s %9s %10s\n' "a request, 256 players" total "" host stand-ins module
while IFS='|' read -r row label; do
  measure "$row" "$row"
  printf '  %-48s %10s %10s %9s %9s %10s\n' "$label" "$(each "$t")" "" "$(each "$h")" "$(each "$s")" \
    "$(each "$((t - h - s))")"
done <<'EOF'
Challenge|StatusQuery answered with a Challenge
UnboundRoll|RollRequest, unbound, allowance whole, full server
EOF

# Past the allowance from one source, or from as many as the row says in
# turn (a flood from many addresses, past each one's allowance and all
# sources' together).
printf '\n  %-48s %10s %10s %9s %9s %10s\n' "past the allowance, 256 bound" total "" host stand-ins module
while IFS='|' read -r row count label; do
  sources=$count measure "$row-$count" "PastAllowance/$row"
  printf '  %-48s %10s %10s %9s %9s %10s\n' "$label" "$(each "$t")" "" "$(each "$h")" "$(each "$s")" \
    "$(each "$((t - h - s))")"
done <<'EOF'
StatusQuery|1|StatusQuery
FindPlayerNobody|1|FindPlayer, a name nobody has
TextForPlayer|1|TextForPlayer to a player
RollRequest|1|RollRequest, unbound, the player bound last
RollRequestFirstBound|1|RollRequest, the player bound first (reference)
ZeroCookieStatusQuery|1|StatusQuery, zero cookie, past the challenges
ZeroCookieStatusQuery|300|the same from 300 sources in turn: a flood
ForgedCookieStatusQuery|1|StatusQuery, forged cookie, past the challenges
ForgedCookieRollRequest|1|RollRequest, forged cookie, past the challenges
ValidatedStatusQuery|1|StatusQuery, validated source
BoundRollRequest|1|RollRequest, the player's own source
ValidatedBoundRollRequest|1|RollRequest, the player's validated source
EOF
if [ -e "$work/missed" ]; then
  echo "count_module_instructions: a count missed its target" >&2
  exit 1
fi
