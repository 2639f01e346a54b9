#!/usr/bin/env bash
# Installs, builds and runs the agent's main job: `vornik-agent connect` against the project's
# loopback backend (tests/peers/backend.py), which sends a few tool calls once the agent has
# registered and prints every frame both ways.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
bin=${BUILD_DIR:-build}/vornik-agent
"$bin" --version
"$bin" --help

work=$(mktemp -d)
backend_pid= agent_pid= tail_pid=
cleanup() {
  for p in $agent_pid $tail_pid $backend_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"device_id":"demo-device","device_token":"demo-token"}' >"$work/state.json"

echo "--- connect against the loopback backend ---"
/usr/bin/python3 -u tests/peers/backend.py --demo >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do grep -q listening "$work/backend.log" && break; sleep 0.1; done
port=$(sed -n 's|.*listening on ws://127.0.0.1:\([0-9]*\).*|\1|p' "$work/backend.log")
tail -n +1 -f "$work/backend.log" &
tail_pid=$!
HOME=$work VORNIK_AGENT_TOKEN_FILE=$work/state.json VORNIK_BACKEND_URL=http://127.0.0.1:$port \
  VORNIK_DISABLE_AUTO_UPDATE=1 NO_COLOR=1 "$bin" connect > >(sed -u 's/^/agent: /') 2>&1 &
agent_pid=$!
# The backend ends once every call is answered; give it at most 30 s.
for _ in $(seq 300); do kill -0 "$backend_pid" 2>/dev/null || break; sleep 0.1; done
sleep 0.5
