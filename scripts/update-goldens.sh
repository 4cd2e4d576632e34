#!/usr/bin/env bash
# Redraws the golden frames of the previews (tests/goldens/*.png) after an
# intended change to the art, the renderer, a gauge's records or the shipped
# panel. Look at `git diff --stat tests/goldens` and at the pictures before
# committing them: every changed file is a picture that changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" build
# New build folders use Ninja (it keeps both cores busy across the whole
# build); a folder configured before keeps the generator it has.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target panelhost modules -j"$(nproc)" >/dev/null
dist=$(sed -n 's/^DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
cmake -DPANELHOST="$dist/panelhost" -DDIST_DIR="$dist" -DOUT_DIR="$build/goldens-drawn" -DWORK_DIR="$build/goldens-work" \
      -DGOLDEN_DIR="$root/tests/goldens" -DUPDATE=ON -P "$root/host/render/previews.cmake"
# The example flight's frames over time (tests/goldens/flight/) and the
# README's animation of it (docs/example-flight.webp): the replay tests
# compare both with a fresh replay.
"$dist/panelhost" replay "$root/aircraft/panel.cfg" --module-dir "$dist" --timeline "$root/aircraft/flight.csv" \
    --actions "$root/aircraft/flight.actions" --expect "$root/tests/goldens/flight" --at 0,11,20,31,55 --update \
    --animation "$root/docs/example-flight.webp" --fps 10
