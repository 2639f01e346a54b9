#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/
# (or $BUILD_DIR) and runs the tests there. $TARGETS limits what is built;
# extra arguments go to ctest, e.g.
#   TARGETS="util_child_test tools_shell_test" scripts/test-sanitized.sh -R 'Child|Shell'
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-asan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVORNIK_SANITIZE=address,undefined -DVORNIK_BENCH=OFF >/dev/null
if [ -n "${TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build" -j"$(nproc)" --target vornik-agent $TARGETS
else
  cmake --build "$build" -j"$(nproc)"
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 900 "$@"
