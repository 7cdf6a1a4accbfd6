#!/usr/bin/env bash
# Builds Korvane.dll and korvane-query.exe twice, each time from its own copy of this source tree
# in a folder of a different name and length, and compares the two builds
# byte for byte. Nothing of the build folder or the time of the build may
# reach the file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Copies the sources (without build trees or history) into $1 and builds the
# DLL there with the win32 preset; prints the DLL's path.
build_copy() {
  local dir=$1
  mkdir -p "$dir"
  tar -C "$root" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -C "$dir" -xf -
  if ! { (cd "$dir" && cmake --preset win32 && cmake --build --preset win32 --target Korvane korvane-query -j2); } \
    >"$dir.log" 2>&1; then
    cat "$dir.log" >&2
    echo "check-reproducible: the build in $dir failed" >&2
    exit 1
  fi
  echo "$dir/build/win32/bin"
}

first=$(build_copy "$work/a")
second=$(build_copy "$work/second-copy-of-the-sources")
status=0
for file in Korvane.dll korvane-query.exe; do
  sum_first=$(sha256sum "$first/$file" | cut -d' ' -f1)
  sum_second=$(sha256sum "$second/$file" | cut -d' ' -f1)
  echo "$file: $(stat -c %s "$first/$file") bytes, sha256 $sum_first"
  if [ "$sum_first" != "$sum_second" ]; then
    echo "check-reproducible: the two builds of $file differ (second: sha256 $sum_second)" >&2
    cmp -l "$first/$file" "$second/$file" | head -20 >&2 || true
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-reproducible: both builds are identical"
exit $status
