#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ (preset fuzz, or $PRESET) and runs each: first its seed
# corpus fuzz/corpus/<name>/ once through (regressions included), then SECONDS of fuzzing
# (first argument, default 60), $JOBS harnesses at a time. $HARNESSES limits which (e.g. "url glob_match").
# New inputs collect in <build>/corpus/<name>/; a crash leaves <build>/artifacts/<name>-crash-* and
# fails the run: keep it as a regression seed by copying it to fuzz/corpus/<name>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
preset=${PRESET:-fuzz}
build=${BUILD_DIR:-$(bash scripts/preset-dir.sh "$preset")}
PRESET=$preset BUILD_DIR=$build TARGETS=fuzzers bash scripts/build.sh
names=${HARNESSES:-$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz\.cpp$||')}
mkdir -p "$build/artifacts" "$build/fuzz-logs"

run_one() {
  local name=$1 build=$2 seconds=$3 bin log
  bin=$build/fuzz/fuzz_$name log=$build/fuzz-logs/$name.log
  mkdir -p "$build/corpus/$name" "fuzz/corpus/$name"
  # Each seed once, then fuzzing from seeds plus what earlier runs found.
  if ! "$bin" -runs=0 -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$build/artifacts/$name-" \
    "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "$name: a seed fails"; tail -40 "$log"; return 1
  fi
  if ! "$bin" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" "fuzz/corpus/$name" >>"$log" 2>&1; then
    echo "$name: crash"; grep -A30 -m1 'ERROR:\|==ERROR\|runtime error' "$log" || tail -40 "$log"; return 1
  fi
  printf '%-16s %10s inputs in %ss, corpus %s\n' "$name" \
    "$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)" "$seconds" \
    "$(find "$build/corpus/$name" "fuzz/corpus/$name" -type f | wc -l)"
}
export -f run_one
printf '%s\n' $names | xargs -P "${JOBS:-$(nproc)}" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds"
