#!/usr/bin/env bash
# The one test command: installs missing dependencies, configures, builds and runs every
# test; then builds the tests again with AddressSanitizer + UndefinedBehaviorSanitizer and
# runs those labelled "sanitize"; then runs each libFuzzer target for a bounded time.
#   scripts/test.sh
# Environment:
#   BUILD_DIR       main build folder (default build)
#   SANITIZE_DIR    sanitizer build folder (default build-sanitize); SKIP_SANITIZE=1 skips it
#   FUZZ_DIR        fuzzer build folder (default build-fuzz); SKIP_FUZZ=1 skips it
#   FUZZ_SECONDS    time per fuzz target (default 60)
#   JOBS            parallel jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
SANITIZE_DIR=${SANITIZE_DIR:-build-sanitize}
FUZZ_DIR=${FUZZ_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}

step() { printf '\n== %s\n' "$*"; }
# A test that skips as a whole (ctest's "Skipped") says why on a line of its output that
# starts with "skipped:"; name each one with its reason, so no skip goes unseen.
report_skips() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^skipped: / { print "  " name ": " substr($0, 10) }' "$log" |
    sort -u | { mapfile -t lines; if [ ${#lines[@]} -ne 0 ]; then echo "skipped tests:"; printf '%s\n' "${lines[@]}"; fi; }
}
# A failing test step does not stop the later ones; the script fails at the end.
failed=()

step "build ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS"

step "tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || failed+=("tests")
report_skips "$BUILD_DIR"

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  step "sanitizer build ($SANITIZE_DIR)"
  cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_BENCH=OFF
  cmake --build "$SANITIZE_DIR" -j "$JOBS"
  step "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  ctest --test-dir "$SANITIZE_DIR" -L sanitize --output-on-failure -j "$JOBS" || failed+=("sanitizer tests")
  report_skips "$SANITIZE_DIR"
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
fi

if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  step "fuzz targets ($FUZZ_DIR, ${FUZZ_SECONDS}s each)"
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
  targets=(fuzz_event_stream fuzz_agent_config)
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target "${targets[@]}"
  fuzz_dir=$(cd "$FUZZ_DIR" && pwd)
  for target in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/${target#fuzz_}"
    work="$fuzz_dir/corpus/${target#fuzz_}"
    mkdir -p "$work"
    # Runs in parallel with the other target; a crash leaves crash-* in $FUZZ_DIR and fails.
    (cd "$fuzz_dir" && "./fuzz/$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 "$work" "$seeds" \
       > "$target.log" 2>&1 || { tail -50 "$target.log"; exit 1; }) &
  done
  status=0
  for job in $(jobs -p); do wait "$job" || status=1; done
  for target in "${targets[@]}"; do
    grep -E "^Done|stat::number_of_executed_units" "$FUZZ_DIR/$target.log" | sed "s/^/$target: /" || true
  done
  [ "$status" = 0 ] || failed+=("fuzzing (see crash-* in $FUZZ_DIR)")
fi

if [ ${#failed[@]} -ne 0 ]; then
  step "FAILED: ${failed[*]}"
  exit 1
fi
step "all passed"
