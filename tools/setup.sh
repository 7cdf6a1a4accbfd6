#!/usr/bin/env bash
# Makes sure this Debian machine has everything the build, the demo and the
# tests need. As root it installs what is missing; otherwise it prints the
# one command to run and stops.
set -euo pipefail

# tshark runs the Wireshark dissector's test; its debconf question (capture
# rights for non-root users) takes its default under DEBIAN_FRONTEND=noninteractive.
# libboost-dev brings Boost.Beast, korvane-query's HTTP library (header-only,
# for both builds); libssl-dev:i386 and libcrypt-dev:i386 give the Linux
# exporter (built -m32) its TLS and basic authentication; zlib (i386 and
# mingw-w64) compresses its status page; prometheus (with promtool), openssl
# and chromium run the exporter's tests.
packages=(cmake ninja-build g++ gcc-multilib g++-multilib g++-mingw-w64-i686 googletest wine wine32:i386
  nlohmann-json3-dev libcli11-dev tshark clang-14 libclang-rt-14-dev valgrind libbenchmark-dev:i386
  libboost-dev libssl-dev:i386 libcrypt-dev:i386 openssl prometheus chromium zlib1g-dev:i386 libz-mingw-w64-dev)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
has_i386=0
dpkg --print-foreign-architectures | grep -qx i386 && has_i386=1

if [ ${#missing[@]} -eq 0 ] && [ $has_i386 -eq 1 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Korvane needs Debian packages that are missing. Run as root:" >&2
  echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends ${missing[*]:-${packages[*]}}" >&2
  exit 1
fi

echo "Installing: ${missing[*]:-none} (and the i386 architecture)"
[ $has_i386 -eq 1 ] || dpkg --add-architecture i386
log=$(mktemp)
if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "Package installation failed." >&2
  exit 1
fi
rm -f "$log"
echo "Packages installed."
