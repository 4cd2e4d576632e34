#!/usr/bin/env bash
# Builds everything with the tests and runs them all, with a reproducibility
# check of the modules, a short fuzzing session and panelhost's own tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Installs the Debian packages it needs when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" fuzz
# The browser tests' node packages (playwright-core, pngjs), as the lockfile pins them.
browser="$root/tests/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
   [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
"$root/scripts/check-reproducible.sh"     # two clean module builds, identical bytes
BUILD_DIR="$build" "$root/scripts/fuzz.sh"  # short fuzzing session, 60 s
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The sanitizer build: panelhost's libraries and its host, command-line,
# validator and parser tests, with the modules of the build above.
sanitize=${SANITIZE_BUILD_DIR:-$build-sanitize}
dist=$(sed -n 's/^DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
cmake -S "$root" -B "$sanitize" -DSANITIZE=ON -DMODULES_FROM="$build/modules" -DDIST_DIR="$dist" >/dev/null
cmake --build "$sanitize" -j"$(nproc)"
ctest --test-dir "$sanitize" --output-on-failure -j"$(nproc)"
