#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (preset asan, or $PRESET, e.g. tsan)
# into the preset's folder (or $BUILD_DIR) and runs the tests there. $TARGETS limits what is built;
# extra arguments go to ctest, e.g.
#   TARGETS="util_unit_tests tools_unit_tests" scripts/test-sanitized.sh -R 'Child|Shell'
#   PRESET=tsan TARGETS=tsan_suite scripts/test-sanitized.sh -L tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-asan}
build=${BUILD_DIR:-$(bash scripts/preset-dir.sh "$preset")}
if [ -n "${TARGETS:-}" ]; then TARGETS="test_programs $TARGETS"; fi
PRESET=$preset BUILD_DIR=$build TARGETS=${TARGETS:-} bash scripts/build.sh
# Every report fails the test that caused it; suppressions live in tests/sanitizers/ with a reason each.
supp=$PWD/tests/sanitizers
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp}
cd "$build"
ctest --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 900 "$@"
