#!/usr/bin/env bash
# Checks that every C and C++ source under src/ native/ tests/ bench/ fuzz/ is formatted as
# .clang-format says. `--fix` formats them in place instead (run it once after merging branches).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
if [ "${1:-}" = --fix ]; then mode=(-i); fi
git ls-files -z --cached --others --exclude-standard -- src native tests bench fuzz cmake \
  | grep -zE '\.(c|cc|cpp|h|hpp)$' \
  | xargs -0 -r -n 50 -P "$(nproc)" clang-format "${mode[@]}"
