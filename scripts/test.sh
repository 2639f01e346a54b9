#!/usr/bin/env bash
# Installs what is needed, checks, builds, and runs every test. `.ci/run` calls exactly this.
#   1. source checks that need no build (formatting, the include rules between layers)
#   2. the whole suite under AddressSanitizer + UBSan (preset ci-asan): the build CI tests
#   3. the plain agent (preset ci-plain, unoptimised): it must build for the demo
#   4. with VORNIK_TSAN=1: ThreadSanitizer over the suites labelled *_tsan (preset ci-tsan)
#   5. every fuzz harness: its corpus replayed, then $FUZZ_SECONDS (default 20) of fuzzing
# Extra arguments go to the suite's ctest. VORNIK_SKIP_SANITIZED=1 runs the suite on the plain dev
# build instead and skips 4 and 5 (quick local runs); VORNIK_SKIP_TSAN=1 and VORNIK_SKIP_FUZZ=1 skip
# one lane each. $JOBS overrides the parallel jobs (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
export JOBS=${JOBS:-$(nproc)}
stage() { printf '\n=== %s (%s)\n' "$1" "$(date -u +%T)"; }

stage "source checks"
bash scripts/check-format.sh
python3 scripts/check-includes.py

if [ "${VORNIK_SKIP_SANITIZED:-}" = 1 ]; then
  stage "tests, plain build"
  bash scripts/build.sh
  (cd build && ctest --output-on-failure -j"$JOBS" --timeout 600 "$@")
  exit 0
fi

stage "tests under AddressSanitizer + UBSan"
PRESET=ci-asan bash scripts/test-sanitized.sh "$@"

stage "plain agent"
PRESET=ci-plain TARGETS=vornik-agent bash scripts/build.sh

# Opt-in until the lane has had a clean run and fits the CI time budget: VORNIK_TSAN=1 turns it on.
if [ "${VORNIK_TSAN:-}" = 1 ] && [ "${VORNIK_SKIP_TSAN:-}" != 1 ]; then
  stage "ThreadSanitizer lane"
  PRESET=ci-tsan TARGETS=tsan_suite bash scripts/test-sanitized.sh -L tsan
fi

if [ "${VORNIK_SKIP_FUZZ:-}" != 1 ]; then
  stage "fuzzing"
  PRESET=ci-fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
stage "done"
