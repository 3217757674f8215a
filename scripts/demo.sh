#!/usr/bin/env bash
# Sets up, builds and runs the demo: what the library does today, on data it generates itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target veriviri_demo
mkdir -p out
./build/tools/demo/veriviri_demo out
