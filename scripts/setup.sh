#!/usr/bin/env bash
# Installs every system package veriviri needs to build, test, benchmark and fuzz.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libuv1-dev libeigen3-dev libzip-dev zlib1g-dev
  libopenni2-dev openni2-utils
  umockdev libumockdev-dev
  libcli11-dev libpng-dev
  libopencv-dev
  iproute2 util-linux python3
  pybind11-dev python3-numpy python3-dev python3-pytest python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
