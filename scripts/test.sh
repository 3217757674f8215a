#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the regular build, then the unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. Tests run in a private network
# namespace with only loopback, so none of them can send a packet off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  if unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && exec "$@"' _ \
      ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
  else
    echo "test: cannot create a private network namespace; running only tests without network"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE net "$@"
  fi
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVERIVIRI_SANITIZE=address,undefined \
  -DVERIVIRI_BUILD_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_ctest build
run_ctest build-asan -L unit
