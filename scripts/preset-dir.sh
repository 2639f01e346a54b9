#!/usr/bin/env bash
# Prints the build folder of a configure preset (CMakePresets.json): build, build-asan, ...
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - "$1" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open("CMakePresets.json"))["configurePresets"]}
p = presets[sys.argv[1]]
while "binaryDir" not in p:
    p = presets[p["inherits"]]
print(p["binaryDir"].replace("${sourceDir}/", ""))
PY
