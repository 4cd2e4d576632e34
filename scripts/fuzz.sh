#!/usr/bin/env bash
# Fuzzes everything panelhost reads from a module file and its debug copy
# (fuzz/target.h) with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh            short session (CI): 10 s per target, the targets
#                              side by side, one per core (50 s on 2 cores)
#   scripts/fuzz.sh 300        long session: 300 s per target
#   scripts/fuzz.sh 300 dib    only the named targets
#
# The seed corpus is cut from the built modules and fixtures (the `modules`
# target of BUILD_DIR, default build/, is built when missing) and the .bmp
# files of the tree; the corpus grows in FUZZ_BUILD_DIR/corpus (default
# build-fuzz/) from one session to the next. A crash, a hang (an input that
# runs longer than 10 s), a leak or a sanitizer report stops the target, and
# its input is written to FUZZ_BUILD_DIR/findings/; keep it as a regression
# case in fuzz/regressions/<target>/ once it is fixed (see fuzz/CMakeLists.txt).
# The random seed is FUZZ_SEED (default 1), so a session's inputs can be
# replayed; FUZZ_SEED=0 lets libFuzzer pick one.
# Exit 0 when every target ran clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pe_image pe_resources pe_version dib painter output gdb_packets debug_info debug_info_wire
                                     timeline actions)
build=${BUILD_DIR:-$root/build}
fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

"$root/scripts/install-deps.sh" fuzz
# New build folders use Ninja (it keeps both cores busy across the whole
# build); a folder configured before keeps the generator it has.
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}

# The fuzzers: a clang build of the parsers and nothing else.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$fuzz_build" -DFUZZING=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Quiet when it builds; the compiler's and linker's words when it does not
# (ninja writes them to standard output).
quietly() {
  local log rc=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { cat "$log" >&2; echo "fuzz.sh: failed ($rc): $*" >&2; }
  rm -f "$log"
  return "$rc"
}
quietly cmake --build "$fuzz_build" -j"$(nproc)"

# The seeds: the built modules and fixtures, the bitmaps of the tree, and the
# saved findings.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DBUILD_BENCHMARKS=OFF >/dev/null   # the tests' DLLs are seeds too
fi
quietly cmake --build "$build" --target modules -j"$(nproc)"
dist=$(sed -n 's/^DIST_DIR:PATH=//p' "$build/CMakeCache.txt")
seeds="$fuzz_build/seeds"
rm -rf "$seeds"
mapfile -t files < <(find "$dist" "$build/modules/fixtures" -maxdepth 2 \( -name '*.gau' -o -name '*.dll' -o -name '*.debug' \);
                     find "$root/gauges" "$root/tests/fixtures" -name '*.bmp';
                     find "$root/aircraft" \( -name '*.csv' -o -name '*.actions' \))
"$fuzz_build/fuzz/fuzz_seeds" "$seeds" "${files[@]}" >/dev/null
for t in "${targets[@]}"; do
  mkdir -p "$seeds/$t" "$fuzz_build/corpus/$t" "$fuzz_build/findings"
  if [ -d "$root/fuzz/regressions/$t" ]; then
    find "$root/fuzz/regressions/$t" -name '*.bin' -exec cp {} "$seeds/$t/" \;
  fi
done

# The targets run side by side, one per core, each for its full time; the
# table is printed in the targets' order once all have ended.
run_target() {   # run_target <target>: one libFuzzer session, its exit status in findings/<target>.status
  local t=$1 log="$fuzz_build/findings/$1.log" rc=0
  "$fuzz_build/fuzz/fuzz_$t" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$fuzz_build/findings/$t-" \
    "$fuzz_build/corpus/$t" "$seeds/$t" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$fuzz_build/findings/$t.status"
}
jobs_max=$(nproc)
for t in "${targets[@]}"; do
  rm -f "$fuzz_build/findings/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_target "$t" &
done
wait

status=0
printf '%-16s %9s %11s %8s %8s %7s  %s\n' target seconds executions exec/s coverage corpus result
for t in "${targets[@]}"; do
  log="$fuzz_build/findings/$t.log"
  result=clean
  if [ "$(cat "$fuzz_build/findings/$t.status" 2>/dev/null)" != 0 ]; then result="FAILED: see $log"; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$fuzz_build/corpus/$t" -type f | wc -l)
  printf '%-16s %9s %11s %8s %8s %7s  %s\n' "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" \
    "$corpus" "$result"
  if [ "$result" != clean ]; then
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -5 >&2 || true
  fi
done
exit $status
