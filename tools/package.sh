#!/usr/bin/env bash
# Packs the release: build/release/Korvane-VERSION.zip with Korvane.dll,
# korvane-query.exe, an example korvane.cfg and game_ip.txt, the install
# text and SHA256SUMS, and the sums of the zip's files next to it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target Korvane korvane-query

version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || version=$(git describe --tags --always 2>/dev/null || echo unversioned)
name="Korvane-$version"
out="$PWD/build/release"
stage="$out/$name"
rm -rf "$stage" "$out/$name.zip"
mkdir -p "$stage"
cp build/win32/bin/Korvane.dll build/win32/bin/korvane-query.exe "$stage/"
cp dist/korvane.cfg dist/game_ip.txt dist/INSTALL.txt "$stage/"
(cd "$stage" && sha256sum Korvane.dll korvane-query.exe korvane.cfg game_ip.txt INSTALL.txt >SHA256SUMS)
# Fixed times and order, so that the same files always give the same zip.
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip --mtime="2000-01-01 00:00:00 UTC" -- \
  "$name/Korvane.dll" "$name/korvane-query.exe" "$name/korvane.cfg" "$name/game_ip.txt" "$name/INSTALL.txt" \
  "$name/SHA256SUMS")
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")
echo "Packed $out/$name.zip ($(stat -c %s "$out/$name.zip") bytes):"
cat "$stage/SHA256SUMS"
cat "$out/$name.zip.sha256"
