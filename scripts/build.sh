#!/usr/bin/env bash
# Builds into dist/: the three gauge modules, panelhost, the previews, the
# release archive of the modules (QV_Vorn-gauges-<version>.zip) and the
# Debian package of panelhost (panelhost_<version>_<arch>.deb).
# Installs the Debian packages it needs when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" build
# New build folders use Ninja (it keeps both cores busy across the whole
# build); a folder configured before keeps the generator it has.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
cmake --build "$build" --target deb
echo "built: $(ls "$root/dist" | tr '\n' ' ')"
