#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the regular build, then the unit tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer and the threaded ones under
# ThreadSanitizer. Tests run in a private network namespace with only loopback, so none of
# them can send a packet off this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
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

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERIVIRI_BUILD_TESTS=ON -DVERIVIRI_BUILD_BENCH=ON
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVERIVIRI_SANITIZE=address,undefined \
  -DVERIVIRI_BUILD_BENCH=OFF
# The threaded paths run once more under ThreadSanitizer (tests labelled "threads").
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERIVIRI_SANITIZE=thread \
  -DVERIVIRI_BUILD_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

# The fuzz targets, built with clang, each take a short run so they keep building and stay clean;
# a target starts from its committed seeds in fuzz/seeds/<target>/ when it has them (real files the
# project makes, so mutations reach past the first header). The long runs are done by hand (see README).
CC=clang CXX=clang++ build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERIVIRI_FUZZ=ON \
  -DVERIVIRI_BUILD_TESTS=OFF -DVERIVIRI_BUILD_BENCH=OFF -DVERIVIRI_BUILD_TOOLS=OFF
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  corpus=$(mktemp -d)
  seeds=fuzz/seeds/$(basename "$fuzzer")
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$corpus"/
  "$fuzzer" "$corpus" -runs=20000 -max_total_time=20 -close_fd_mask=3 >/dev/null 2>"$corpus.log" || {
    cat "$corpus.log"; echo "test: $fuzzer failed"; exit 1; }
  echo "fuzz smoke: $(basename "$fuzzer") $(grep -o 'Done [0-9]* runs' "$corpus.log")"
  rm -rf "$corpus" "$corpus.log"
done

run_ctest build
if ctest --test-dir build-tsan -N -L threads | grep -q 'Total Tests: [1-9]'; then
  run_ctest build-tsan -L threads
fi
run_ctest build-asan -LE install
