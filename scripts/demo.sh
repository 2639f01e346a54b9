#!/usr/bin/env bash
# Installs, builds and runs the agent's main job: the command line, then `connect`
# against an address that refuses, showing the reconnect back-off for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
bin=${BUILD_DIR:-build}/vornik-agent
"$bin" --version
"$bin" --help
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/Library/Application Support/ai.vornik.agent"
printf '{"device_id":"demo-device","device_token":"demo-token"}' \
  >"$home/Library/Application Support/ai.vornik.agent/state.json"
echo "--- connect (8 s, backend refusing) ---"
HOME=$home VORNIK_BACKEND_URL=http://127.0.0.1:1 VORNIK_DISABLE_AUTO_UPDATE=1 timeout 8 "$bin" connect || [ $? = 124 ]
