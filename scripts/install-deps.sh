#!/usr/bin/env bash
# Installs every Debian package the agent, its tests and benchmarks need. Idempotent; run as root.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format lld
  clang-19 libclang-rt-19-dev
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libx264-dev libturbojpeg0-dev libjpeg-turbo-progs
  libgtest-dev libgmock-dev libbenchmark-dev
  git ripgrep ffmpeg procps psmisc acl strace
  python3 python3-websockets openssl ca-certificates nodejs
  chromium fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Boost 1.74 headers must never shadow 1.81.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "libboost1.74-dev is installed; remove it (apt-get remove libboost1.74-dev)" >&2
  exit 1
fi
