#!/usr/bin/env bash
# Builds everything with the tests and runs them all, with a reproducibility
# check of the modules, a short fuzzing session and panelhost's own tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Installs the Debian packages it needs when they are missing.
# Ends with the wall-clock and CPU time of each phase.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
timings=()
times_file=$(mktemp)
cpu_now() {   # cpu = CPU time of this shell's finished children, user + system, in seconds
  times >"$times_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }' \
        "$times_file")
}
phase() {   # phase NAME COMMAND...: runs the command and notes its times
  local name=$1 start=$SECONDS cpu
  shift
  cpu_now
  local cpu_start=$cpu
  "$@"
  cpu_now
  timings+=("$(printf '%-16s %5d s wall %5d s CPU' "$name" $((SECONDS - start)) $((cpu - cpu_start)))")
}
report() {
  rm -f "$times_file"
  [ ${#timings[@]} -gt 0 ] || return 0
  printf 'test.sh: %s\n' "${timings[@]}" "$(printf '%-16s %5d s wall' total "$SECONDS")" >&2
}
trap report EXIT

"$root/scripts/install-deps.sh" fuzz
# New build folders use Ninja (it keeps both cores busy across the whole
# build); a folder configured before keeps the generator it has.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
# The browser tests' node packages (playwright-core, pngjs), as the lockfile pins them.
browser="$root/tests/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] ||
   [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON >/dev/null
phase build cmake --build "$build" -j"$(nproc)"
phase reproducible "$root/scripts/check-reproducible.sh"     # two clean module builds, identical bytes
phase fuzz env BUILD_DIR="$build" "$root/scripts/fuzz.sh"   # short fuzzing session, 10 s per target
# Twice as many tests as cores: many of them wait on a browser, a socket or
# a child process rather than compute.
phase ctest ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) * 2 ))"

# The sanitizer build: panelhost's libraries and its host, command-line,
# validator and parser tests, with the modules of the build above.
sanitize=${SANITIZE_BUILD_DIR:-$build-sanitize}
dist=$(sed -n 's/^DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
cmake -S "$root" -B "$sanitize" -DSANITIZE=ON -DMODULES_FROM="$build/modules" -DDIST_DIR="$dist" >/dev/null
phase "sanitizer build" cmake --build "$sanitize" -j"$(nproc)"
phase "sanitizer ctest" ctest --test-dir "$sanitize" --output-on-failure -j"$(nproc)"
