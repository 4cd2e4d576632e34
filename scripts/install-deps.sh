#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/install-deps.sh [build|test|fuzz]   (test includes build; fuzz adds clang 19)
# The tests also need Debian's Chromium and node with npm (the browser tests'
# packages are installed by `npm ci` in tests/browser, see scripts/test.sh).
set -euo pipefail
what=${1:-build}
pkgs=(cmake make g++ g++-mingw-w64-i686-posix binutils-mingw-w64-i686 libunicorn-dev
      libpng-dev nlohmann-json3-dev libcli11-dev libfmt-dev libfreetype-dev libfontconfig-dev
      fonts-dejavu-core pkg-config libinih-dev libtomlplusplus-dev libboost-dev libcapstone-dev
      # the modules' DWARF, for coverage reports
      libdwarf-dev
      # animations of replayed flights (libwebp's animation encoder)
      libwebp-dev
      # the release archive, and panelhost's manual page and Debian package
      zip help2man dpkg-dev
      # the native linker, when present (CMakeLists.txt), and the build tool
      # the scripts configure new build folders for
      mold ninja-build)
# The tests also unpack and try both (man -l, unzip, readelf), drive the
# served page in a real browser, read the validator's JUnit XML (libxml2)
# and JSON (jq) back, check traces against their JSON Schema
# (python3-jsonschema), drive a real gdb against the gdb stub
# (gdb-multiarch), turn coverage files into pages (lcov's genhtml) and run
# the CI jobs to copy (python3 with PyYAML), check the package as Debian
# does (lintian), run the served page's API examples (curl), see which
# addresses the gdb stub listens on (ss, iproute2), and read replayed
# flights' animations back (webpinfo, webpmux: webp). The benchmarks set a
# plain Python harness on Unicorn beside panelhost (python3-unicorn).
test_pkgs=(libgtest-dev libbenchmark-dev man-db unzip binutils chromium libxml2-dev jq python3-jsonschema gdb-multiarch lcov python3-yaml lintian curl
           python3-unicorn iproute2 webp)
case "$what" in
  build) ;;
  test)  pkgs+=("${test_pkgs[@]}") ;;
  # clang 19: the first Debian clang whose C++23 mode has std::expected with
  # GCC 12's library (clang 14 to 16 lack it); its runtime has libFuzzer.
  fuzz)  pkgs+=("${test_pkgs[@]}" clang-19 libclang-rt-19-dev) ;;
  *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm: any installation will do (the machine's own, or Debian's).
if [ "$what" != build ] && ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
