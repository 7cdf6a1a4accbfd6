#!/usr/bin/env bash
# Checks a built Korvane.dll as it ships: it imports from system DLLs only
# (no C++ runtime, libgcc or winpthread DLL), carries no link timestamp,
# exports OnLibraryNotice alone, and stays within its size budget, which
# the static C++ runtime alone would exceed.
set -euo pipefail
dll=${1:?usage: check-dll.sh path/to/Korvane.dll}
budget=65536
objdump=i686-w64-mingw32-objdump

headers=$("$objdump" -p "$dll")
failed=0
fail() {
  echo "check-dll: $*" >&2
  failed=1
}

while read -r name; do
  case "${name,,}" in
    kernel32.dll | user32.dll | ws2_32.dll | msvcrt.dll | advapi32.dll | gdi32.dll) ;;
    *) fail "imports from $name, which is not a system DLL" ;;
  esac
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")

stamp=$(sed -n 's/^Time\/Date stamp\s*\([0-9a-fA-F]*\)$/\1/p' <<<"$headers")
[ "$stamp" = "0" ] || fail "the export table carries the timestamp $stamp"
grep -q '^Time/Date\s*Thu Jan  1 00:00:00 1970$' <<<"$headers" || fail "the PE header carries a link timestamp"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^\s*\[\s*[0-9]*\] //p')
[ "$exports" = "OnLibraryNotice" ] || fail "exports '${exports//$'\n'/ }' instead of OnLibraryNotice alone"

size=$(stat -c %s "$dll")
[ "$size" -le "$budget" ] || fail "$size bytes, over the budget of $budget"

[ $failed -eq 0 ] || exit 1
echo "check-dll: $dll: $size bytes, imports $(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"
