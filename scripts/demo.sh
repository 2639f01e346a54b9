#!/usr/bin/env bash
# Installs, builds and runs the agent's main job against the project's loopback backend.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
bin=${BUILD_DIR:-build}/vornik-agent
"$bin" --version
