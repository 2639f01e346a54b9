#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. `.ci/run` calls exactly this.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
(cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@")
# The child-process suites once more under AddressSanitizer and UBSan.
if [ "${VORNIK_SKIP_SANITIZED:-}" != 1 ]; then
  sanitized_tests=(util_child_test tools_proc_registry_test tools_shell_test tools_git_test tools_url_test
    tools_web_fetch_test)
  TARGETS="${sanitized_tests[*]}" BUILD_DIR=build-asan bash scripts/test-sanitized.sh \
    -R '^(Child|ProcRegistry|Shell|Git|Url|WebFetch)'
fi
