#!/usr/bin/env bash
# Installs the system packages veriviri needs (Debian packages through apt-get).
#   setup.sh          what building and running the library, the command and the demo need
#   setup.sh --test   that plus what only the tests, benchmarks and fuzz targets use (sanitizer
#                     runtimes, GoogleTest, Google Benchmark, OpenCV as a benchmark peer, OpenNI2
#                     and Open3D as outside readers, the USB emulation, a browser for the viewer)
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libusb-1.0-0-dev libuv1-dev libeigen3-dev libzip-dev zlib1g-dev
  libcli11-dev libpng-dev
  libcivetweb-dev libjs-three
)
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenni2-dev openni2-utils
  umockdev libumockdev-dev
  libopencv-dev
  iproute2 util-linux python3
  pybind11-dev python3-numpy python3-dev python3-pytest python3-matplotlib
  python3-open3d
  chromium chromium-driver python3-selenium
)

case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: setup.sh [--test]" >&2; exit 2 ;;
esac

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
