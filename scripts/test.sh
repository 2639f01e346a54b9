#!/usr/bin/env bash
# Installs what is needed, checks, builds, and runs every test. `.ci/run` calls exactly this.
#   1. source checks that need no build (formatting, the include rules between floors and their
#      self-test, declarations written by hand of a floor a file may not see and their self-test, names
#      a unity batch could mix up), and the changed files compiled each alone, without their batch or
#      the precompiled header (scripts/check-alone.py; configures its own tree)
#   2. the whole suite under AddressSanitizer + UBSan (preset ci-asan): the build CI tests; the
#      benchmarks compile and link in that tree too, and the demo (scripts/demo.sh) runs on its agent
#      and checks its own outcome
#   3. ThreadSanitizer over the suites labelled *_tsan (preset ci-tsan), on machines with 4 or more cores
#      (VORNIK_TSAN=1 forces it, VORNIK_TSAN=0 skips it): on 2 cores it would take CI past its time budget
#   4. every fuzz harness: its corpus replayed, then $FUZZ_SECONDS (default 20) of fuzzing
#   5. with VORNIK_PLAIN=1: the plain agent (preset ci-plain); the demo builds its own
# Extra arguments go to the suite's ctest. VORNIK_SKIP_SANITIZED=1 runs the suite on the plain dev
# build instead and skips 3 and 4 (quick local runs); VORNIK_SKIP_TSAN=1 and VORNIK_SKIP_FUZZ=1 skip
# one lane each. $JOBS overrides the parallel jobs (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
export JOBS=${JOBS:-$(nproc)}
stage() { printf '\n=== %s (%s)\n' "$1" "$(date -u +%T)"; }

stage "source checks"
bash scripts/check-format.sh
python3 scripts/check-includes.py --self-test
python3 scripts/check-includes.py
python3 scripts/check-declarations.py --self-test
python3 scripts/check-declarations.py
python3 scripts/check-unity.py
python3 scripts/check-alone.py

if [ "${VORNIK_SKIP_SANITIZED:-}" = 1 ]; then
  stage "tests, plain build"
  bash scripts/build.sh
  (cd build && ctest --output-on-failure -j"$JOBS" --timeout 600 "$@")
  stage "the demo"
  bash scripts/demo.sh
  exit 0
fi

stage "tests under AddressSanitizer + UBSan"
PRESET=ci-asan bash scripts/test-sanitized.sh "$@"
stage "the demo, on the agent just tested"
PRESET=ci-asan bash scripts/demo.sh

tsan=${VORNIK_TSAN:-$([ "$(nproc)" -ge 4 ] && echo 1 || echo 0)}
if [ "$tsan" = 1 ] && [ "${VORNIK_SKIP_TSAN:-}" != 1 ]; then
  stage "ThreadSanitizer lane"
  PRESET=ci-tsan TARGETS=tsan_suite bash scripts/test-sanitized.sh -L tsan
else
  stage "ThreadSanitizer lane skipped (fewer than 4 cores; VORNIK_TSAN=1 forces it)"
fi

if [ "${VORNIK_SKIP_FUZZ:-}" != 1 ]; then
  stage "fuzzing"
  PRESET=ci-fuzz bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
fi
if [ "${VORNIK_PLAIN:-}" = 1 ]; then
  stage "plain agent"
  PRESET=ci-plain TARGETS=vornik-agent bash scripts/build.sh
fi
stage "done"
