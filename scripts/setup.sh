#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the devstack need. Quiet and quick when
# everything is already present; safe to run any number of times.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl libsnappy-dev zlib1g-dev libtcmalloc-minimal4
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-snappy python3-yaml curl socat openssh-server openssh-client
  clang libclang-rt-14-dev
  chromium chromium-driver python3-selenium
  pebble
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
