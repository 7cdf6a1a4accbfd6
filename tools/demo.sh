#!/usr/bin/env bash
# Builds Korvane.dll and runs it inside a simulated host under Wine, telling
# step by step what happened.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target Korvane korvane_demo

export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Preparing a private Wine prefix in $WINEPREFIX ..."
  wineboot --init >/dev/null 2>&1
fi

echo
wine build/win32/bin/korvane_demo.exe
echo
echo "The DLL: $PWD/build/win32/bin/Korvane.dll ($(stat -c %s build/win32/bin/Korvane.dll) bytes)"
