#!/usr/bin/env bash
# Installs, builds and runs the agent's main job: `vornik-agent connect` against the project's
# loopback backend (tests/peers/backend.py), which sends tool calls once the agent has registered,
# prints every frame both ways and checks every answer. The agent works in a temporary folder: it
# lists and reads a file there, runs a shell command in it and looks at a small simulated Mac.
# Builds only the agent, with preset $PRESET (default dev) into its folder or $BUILD_DIR. Exits
# non-zero unless the agent registered and answered every call as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
preset=${PRESET:-dev}
build=${BUILD_DIR:-$(bash scripts/preset-dir.sh "$preset")}
PRESET=$preset BUILD_DIR=$build TARGETS=vornik-agent bash scripts/build.sh
bin=$build/vornik-agent
"$bin" --version
"$bin" --help

work=$(mktemp -d)
backend_pid= agent_pid=
cleanup() {
  for p in $agent_pid $backend_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"device_id":"demo-device","device_token":"demo-token"}' >"$work/state.json"

# The workspace the calls work in, and the simulated Mac: Notes runs with one window, and the agent
# may use Accessibility.
mkdir -p "$work/workspace" "$work/home"
printf '# Shopping\n\n- Buy milk\n- Bread\n- Apples\n' >"$work/workspace/notes.md"
cat >"$work/mac.json" <<'EOF'
{
  "permissions": {"accessibility": true, "screen_recording": true},
  "displays": [{"id": 1, "main": true, "frame": [0, 0, 1440, 900], "scale": 2.0}],
  "frontmost": 501,
  "apps": [
    {"pid": 501, "bundle_id": "com.apple.Notes", "name": "Notes",
     "windows": [{"id": 11, "title": "Shopping", "frame": [100, 80, 900, 600]}],
     "ax": {"children": [
       {"AXRole": "AXWindow", "window": 11, "actions": ["AXRaise"], "children": [
         {"AXRole": "AXButton", "AXTitle": "New Note", "actions": ["AXPress"], "frame": [120, 120, 24, 24]},
         {"AXRole": "AXTextArea", "AXValue": "Buy milk", "AXFocused": true, "settable": ["AXValue"],
          "frame": [120, 160, 860, 480]}]}]}}
  ]
}
EOF

echo "--- connect against the loopback backend ---"
/usr/bin/python3 -u tests/peers/backend.py --demo --workspace "$work/workspace" >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do grep -q listening "$work/backend.log" && break; sleep 0.1; done
port=$(sed -n 's|.*listening on ws://127.0.0.1:\([0-9]*\).*|\1|p' "$work/backend.log")
if [ -z "$port" ]; then
  cat "$work/backend.log"
  echo "demo: the loopback backend did not start" >&2
  exit 1
fi
HOME=$work/home VORNIK_AGENT_TOKEN_FILE=$work/state.json VORNIK_BACKEND_URL=http://127.0.0.1:$port \
  VORNIK_SIM_MAC=$work/mac.json VORNIK_DISABLE_AUTO_UPDATE=1 NO_COLOR=1 \
  "$bin" connect > >(sed -u 's/^/agent: /') 2>&1 &
agent_pid=$!
# The backend prints the conversation, and ends once every call is answered (or after its limit).
tail -n +1 --pid="$backend_pid" -f "$work/backend.log"
status=0
wait "$backend_pid" || status=$?
backend_pid=
if [ "$status" != 0 ]; then
  echo "demo: FAILED (the backend's checks, above)" >&2
  exit 1
fi
echo "demo: done"
