#!/usr/bin/env bash
# Start-up time of `vornik-agent --version`, binary size, and resident memory of
# `connect` idling in its back-off loop. Not a test: prints figures only.
#   bench/startup.sh [path/to/vornik-agent] [runs] [idle-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-${BUILD_DIR:-build}/vornik-agent}
runs=${2:-200}
idle=${3:-30}

start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do "$bin" --version >/dev/null; done
end=$(date +%s%N)
echo "--version: $(((end - start) / runs / 1000)) µs mean over $runs runs"

size=$(stat -c %s "$bin")
stripped=$(mktemp)
strip -o "$stripped" "$bin"
echo "binary: $((size / 1024)) KiB as built, $(($(stat -c %s "$stripped") / 1024)) KiB stripped"
rm -f "$stripped"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/Library/Application Support/ai.vornik.agent"
printf '{"device_id":"bench","device_token":"bench"}' >"$home/Library/Application Support/ai.vornik.agent/state.json"
HOME=$home VORNIK_BACKEND_URL=http://127.0.0.1:1 VORNIK_DISABLE_AUTO_UPDATE=1 VORNIK_LOG=off \
  "$bin" connect >/dev/null 2>&1 &
pid=$!
sleep "$idle"
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
anon=$(awk '/^Anonymous:/ {print $2}' "/proc/$pid/smaps_rollup")
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "connect after ${idle} s of back-off: RSS ${rss} KiB (PSS ${pss} KiB, anonymous ${anon} KiB), ${threads} threads"
