#!/usr/bin/env bash
# Configures with a preset from CMakePresets.json (dev unless $PRESET) and builds into the preset's
# folder (or $BUILD_DIR). $TARGETS limits what is built, $JOBS the parallel jobs; extra arguments go
# to cmake's configure step. The folder is what scripts/preset-dir.sh prints.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-dev}
build=${BUILD_DIR:-$(bash scripts/preset-dir.sh "$preset")}
args=(--preset "$preset" -B "$build")
if [ -n "${BUILD_TYPE:-}" ]; then args+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE"); fi
cmake "${args[@]}" "$@" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"${JOBS:-$(nproc)}" "${targets[@]}"
