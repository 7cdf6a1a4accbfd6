#!/usr/bin/env bash
# Mutation testing of the module: applies the changes listed in
# tools/mutations.txt one at a time to a scratch clone of this tree's HEAD,
# rebuilds (one build directory, so each rebuild is incremental), runs the
# native and Wine suites without the fuzzers, and prints for each change
# whether a test caught it. A change that the suites survive is a behaviour
# no test pins.
#
#   tools/mutate.sh [--list FILE] [--only REGEX] [--timeout SECONDS] [--jobs N] [--keep] [--check]
#
#   --list      the list of changes (default tools/mutations.txt)
#   --only      only the changes whose id matches REGEX (grep -E)
#   --timeout   seconds for the build and the suites of one change (default 600)
#   --jobs      parallel build and test jobs (default 6)
#   --keep      keep the scratch clone, its build directory and the logs
#   --check     only tell which changes do not apply to HEAD; nothing is built
#
# Exit status: 0 when every applied change was caught, 1 when some survived,
# 2 when the unchanged tree does not pass its own suites.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
list="$repo/tools/mutations.txt"
only=""
timeout_seconds=600
jobs=6
keep=0
check=0
while [ $# -gt 0 ]; do
  case "$1" in
    --list) list="$(realpath "$2")"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --timeout) timeout_seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --check) check=1; shift ;;
    *) echo "usage: $0 [--list FILE] [--only REGEX] [--timeout SECONDS] [--jobs N] [--keep] [--check]" >&2; exit 64 ;;
  esac
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/korvane-mutate.XXXXXX")"
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$scratch"' EXIT
else
  echo "scratch: $scratch"
fi
tree="$scratch/tree"
build="$scratch/build"
log="$scratch/log"
mkdir -p "$log"

head="$(git -C "$repo" rev-parse HEAD)"
git clone --quiet --no-checkout "$repo" "$tree"
git -C "$tree" checkout --quiet --detach "$head"
echo "mutating $head"

# The list as records of id, file, find, put and what, one a line, the
# fields separated by the ASCII unit separator (so that an empty put stays
# a field of its own).
records="$scratch/records.tsv"
python3 - "$list" >"$records" <<'PY'
import sys

def fields(block):
    entry = {}
    for line in block:
        key, _, value = line.partition(":")
        entry[key.strip()] = value[1:] if value.startswith(" ") else value
    return entry

blocks, block = [], []
for raw in open(sys.argv[1], encoding="utf-8"):
    line = raw.rstrip("\n")
    if line.startswith("#"):
        continue
    if line.strip() == "":
        if block:
            blocks.append(block)
        block = []
        continue
    block.append(line)
if block:
    blocks.append(block)
for block in blocks:
    entry = fields(block)
    missing = [key for key in ("id", "file", "find", "put", "what") if key not in entry]
    if missing:
        sys.exit("an entry without %s: %s" % (", ".join(missing), block))
    print("\x1f".join(entry[key] for key in ("id", "file", "find", "put", "what")))
PY

# Replaces the one occurrence of find in file by put; says why not otherwise.
apply_change() {
  python3 - "$@" <<'PY'
import sys
path, find, put = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    text = open(path, encoding="utf-8").read()
except OSError:
    sys.exit("no such file")
count = text.count(find)
if count != 1:
    sys.exit("text found %d times" % count)
open(path, "w", encoding="utf-8").write(text.replace(find, put))
PY
}

# Builds and runs the suites; 0 when every test passed, 3 when the build
# failed, the status of timeout when time ran out. Nothing they run reads
# the list of changes, which is the loop's input.
run_suites() {
  local name="$1"
  timeout --kill-after=30 "$timeout_seconds" bash -c '
    cmake --build "$1" -j "$2" >"$3/$4.build.txt" 2>&1 || exit 3
    ctest --test-dir "$1" -j "$2" -E "fuzz" --timeout 120 --stop-on-failure \
      --output-on-failure >"$3/$4.test.txt" 2>&1
  ' _ "$build" "$jobs" "$log" "$name" </dev/null
}

# The native preset's build without the fuzz targets and the benchmarks,
# first on the unchanged tree.
if [ "$check" -eq 0 ]; then
  cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON \
    -DKORVANE_WINE_SUITE=ON -DKORVANE_FUZZ=OFF -DKORVANE_BENCHMARKS=OFF >"$log/configure.txt" 2>&1
  start=$SECONDS
  if ! run_suites baseline; then
    echo "the unchanged tree fails its suites; see below" >&2
    tail -n 40 "$log"/baseline.*.txt >&2
    exit 2
  fi
  echo "baseline passes in $((SECONDS - start)) s"
fi

caught=0
survived=0
not_applied=0
not_building=0
applied=0
survivors=()
printf '%-34s %-16s %6s  %s\n' "change" "result" "time" "what"
while IFS=$'\x1f' read -r id file find put what; do
  if [ -n "$only" ] && ! grep -qE -- "$only" <<<"$id"; then continue; fi
  if ! reason="$(apply_change "$tree/$file" "$find" "$put" 2>&1)"; then
    printf '%-34s %-16s %6s  %s (%s)\n' "$id" "does not apply" "-" "$what" "$reason"
    not_applied=$((not_applied + 1))
    continue
  fi
  if [ "$check" -eq 1 ]; then
    applied=$((applied + 1))
    git -C "$tree" checkout --quiet -- "$file"
    continue
  fi
  begin=$SECONDS
  status=0
  run_suites "$id" || status=$?
  case $status in
    0) result="SURVIVED"; survived=$((survived + 1)); survivors+=("$id") ;;
    3) result="does not build"; not_building=$((not_building + 1)) ;;
    124 | 137) result="caught (timeout)"; caught=$((caught + 1)) ;;
    *) result="caught"; caught=$((caught + 1)) ;;
  esac
  # The first test that failed, as ctest names it.
  if [ $status -ne 0 ] && [ $status -ne 3 ] && [ -f "$log/$id.test.txt" ]; then
    first="$(awk '/The following tests FAILED/ { getline; print $3; exit }' "$log/$id.test.txt")"
    what="$what [${first:-see $id.test.txt}]"
  fi
  printf '%-34s %-16s %5ss  %s\n' "$id" "$result" "$((SECONDS - begin))" "$what"
  git -C "$tree" checkout --quiet -- "$file"
done <"$records"

echo
if [ "$check" -eq 1 ]; then
  echo "$applied apply, $not_applied do not apply"
  exit 0
fi
echo "caught $caught, survived $survived, did not apply $not_applied, did not build $not_building"
if [ $survived -gt 0 ]; then
  echo "survivors: ${survivors[*]}"
  exit 1
fi
