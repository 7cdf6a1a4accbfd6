#!/usr/bin/env bash
# Checks the receive hook's ordinary path in Korvane.dll as it ships.
#
# The hook's entry is found by the linker's map (the DLL keeps no symbols):
# its section gives its start and size (without one, it ends where the
# map's next symbol begins). Its instructions are disassembled with the
# mingw objdump and every path from the entry is walked, both ways at each
# conditional branch. A path that ends in the hook's own return hands an
# ordinary datagram back to the host; a path that jumps out of the function
# is the extension path, which is not counted. Every returning path must
# - be at most LIMIT instructions long,
# - call recvfrom exactly once, through the DLL's own import address table
#   entry for ws2_32's recvfrom (not the host's slot, not a helper),
# - call nothing else, and
# - end in "ret $0x18", the socket convention's removal of six arguments.
#
# Usage: check-hook-path.sh Korvane.dll Korvane.map [limit]
set -euo pipefail
dll=${1:?usage: check-hook-path.sh Korvane.dll Korvane.map [limit]}
map=${2:?usage: check-hook-path.sh Korvane.dll Korvane.map [limit]}
limit=${3:-13}
objdump=i686-w64-mingw32-objdump
symbol='ReceiveHook@24'

fail() {
  echo "check-hook-path: $*" >&2
  exit 1
}

# Hexadecimal text to a number, for the awk programs below (POSIX awk has
# no strtonum).
hex='
  function hex(text,   value, i, digit) {
    sub(/^0x/, "", text)
    text = tolower(text)
    value = 0
    for (i = 1; i <= length(text); ++i) {
      digit = index("0123456789abcdef", substr(text, i, 1))
      if (digit == 0) break
      value = value * 16 + digit - 1
    }
    return value
  }'

# "start size" of the hook's code.
extent=$(awk -v symbol="$symbol" "$hex"'
  { line[NR] = $0 }
  NF == 2 && ($2 == symbol || $2 == "_" symbol) && $1 ~ /^0x/ && start == "" { start = $1; at = NR }
  NF == 2 && $1 ~ /^0x/ && $2 !~ /^0x/ { symbols[++count] = $1 }
  END {
    if (start == "") exit 1
    for (j = at - 1; j >= at - 2 && j > 0; --j) {
      n = split(line[j], f)
      for (k = 1; k + 2 <= n; ++k)
        if (f[k] == start && f[k + 1] ~ /^0x/) { print hex(start), hex(f[k + 1]); exit 0 }
    }
    s = hex(start); best = 0
    for (i = 1; i <= count; ++i) {
      a = hex(symbols[i])
      if (a > s && (best == 0 || a < best)) best = a
    }
    if (best == 0) exit 2
    print s, best - s
  }' "$map") || fail "$symbol is not in $map, or nothing there gives its end"
read -r start size <<<"$extent"

# The DLL's import address table entry for ws2_32's recvfrom: the image
# base, the descriptor's first thunk, and the function's place in its list.
headers=$("$objdump" -p "$dll")
slot=$(awk "$hex"'
  /^ImageBase/ { base = hex($2) }
  NF == 6 && length($1) == 8 && $1 ~ /^[0-9a-f]+$/ { thunk = hex($6) }
  /DLL Name:/ { sockets = tolower($3) == "ws2_32.dll"; place = 0; next }
  sockets && /^\t[0-9a-f]+\t/ {
    if ($3 == "recvfrom") { printf "0x%x\n", base + thunk + 4 * place; found = 1; exit }
    ++place
  }
  /^$/ { sockets = 0 }
  END { if (!found) exit 1 }' <<<"$headers") || fail "Korvane.dll does not import recvfrom from ws2_32.dll"

listing=$("$objdump" -d --no-show-raw-insn --start-address="$start" --stop-address=$((start + size)) "$dll")

# Walks every path from the entry; prints the longest returning one, or the
# offending ones on stderr and exits 1.
awk -v start="$start" -v stop=$((start + size)) -v slot="$slot" -v limit="$limit" -v symbol="$symbol" "$hex"'
  function target(text) { return text ~ /^(0x)?[0-9a-f]+( |$)/ ? hex(text) : -1 }
  function show(path, where,   n, p, i) {
    n = split(path, p, " ")
    for (i = 1; i <= n; ++i) printf "  0x%x  %s %s\n", at[p[i]], mnemonic[p[i]], operands[p[i]] > where
  }
  # "67a8260c:<tab>push   0x18(%esp)"
  /^ *[0-9a-f]+:\t[a-z]/ {
    split($0, halves, "\t")
    address = halves[1]; sub(/^ */, "", address); sub(/:$/, "", address)
    text = halves[2]
    ++count; at[count] = hex(address)
    mnemonic[count] = text; sub(/ .*$/, "", mnemonic[count])
    operands[count] = substr(text, length(mnemonic[count]) + 1)
    sub(/^ +/, "", operands[count]); sub(/ *<.*>$/, "", operands[count]); sub(/ +$/, "", operands[count])
    place[at[count]] = count
  }
  END {
    if (count == 0 || at[1] != start) { printf "check-hook-path: nothing disassembled at 0x%x\n", start > "/dev/stderr"; exit 1 }
    for (i = 1; i <= count; ++i) following[i] = i < count ? at[i + 1] : stop
    # Depth first: each stack entry is an address and the path to it.
    depth = 1; stackAt[1] = start + 0; stackPath[1] = ""
    while (depth > 0) {
      address = stackAt[depth]; path = stackPath[depth]; --depth
      if (!(address in place)) continue  # left the function: the extension path
      i = place[address]
      if (index(" " path " ", " " i " ") > 0) { printf "check-hook-path: a loop at 0x%x\n", address > "/dev/stderr"; exit 1 }
      path = path == "" ? i : path " " i
      if (mnemonic[i] ~ /^ret/) { paths[++returning] = path; continue }
      if (mnemonic[i] ~ /^jmp/) {
        t = target(operands[i])
        if (t >= 0) { ++depth; stackAt[depth] = t; stackPath[depth] = path }
        continue  # an indirect jump leaves the function
      }
      if (mnemonic[i] ~ /^j[a-z]+$/) {
        t = target(operands[i])
        if (t < 0) { printf "check-hook-path: a branch without a target at 0x%x\n", address > "/dev/stderr"; exit 1 }
        ++depth; stackAt[depth] = t; stackPath[depth] = path
      }
      ++depth; stackAt[depth] = following[i]; stackPath[depth] = path
    }
    if (returning == 0) { print "check-hook-path: no path of the hook returns to the host" > "/dev/stderr"; exit 1 }
    longest = 0; failed = 0
    for (r = 1; r <= returning; ++r) {
      n = split(paths[r], p, " ")
      calls = ""
      for (k = 1; k <= n; ++k) if (mnemonic[p[k]] ~ /^call/) calls = calls (calls == "" ? "" : ", ") operands[p[k]]
      problems = ""
      if (n > limit) problems = problems "; " n " instructions, more than " limit
      if (calls != "*" slot) problems = problems "; calls " (calls == "" ? "nothing" : calls) " instead of the import slot *" slot " alone"
      last = p[n]
      if (mnemonic[last] != "ret" || operands[last] != "$0x18") problems = problems "; ends in \"" mnemonic[last] " " operands[last] "\" instead of \"ret $0x18\""
      if (problems != "") {
        failed = 1
        print "check-hook-path: an ordinary path of the hook: " substr(problems, 3) > "/dev/stderr"
        show(paths[r], "/dev/stderr")
      }
      if (n > longest) { longest = n; longestPath = paths[r] }
    }
    if (failed) exit 1
    printf "check-hook-path: %s at 0x%x: %d ordinary paths, the longest %d instructions (at most %d), recvfrom through the import slot %s\n", symbol, start, returning, longest, limit, slot
    show(longestPath, "/dev/stdout")
  }' <<<"$listing"
