#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking tessalume needs.
# Idempotent: does nothing (and says nothing) when everything is already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libtomlplusplus-dev libcli11-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev
  python3 python3-vtk9
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
