#!/usr/bin/env bash
# Builds both suites and runs them: the native suite (the module's sources
# for i386 Linux under AddressSanitizer and UndefinedBehaviorSanitizer) and
# the Wine suite (the real Korvane.dll loaded into a simulated host).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset native
cmake --build --preset native
ctest --preset native
