#!/usr/bin/env bash
# Sets up, builds and runs the demo: generates the sample recording (a virtual camera before a
# moving scene) if it is missing, exports every frame with `veriviri export` (distance and gray
# PNGs, coloured PLY point clouds, statistics) and prints a one-page summary with the distance
# error against the scene's ground truth. Everything lands in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target veriviri_cli veriviri_samplegen_cli veriviri_demo
mkdir -p out
if [ ! -s out/sample.oni ]; then
  echo "generating the sample recording out/sample.oni"
  ./build/tools/samplegen/veriviri_samplegen out/sample.oni
fi
rm -rf out/frames
./build/tools/demo/veriviri_demo lens out/data
./build/tools/cli/veriviri --data-dir out/data export out/sample.oni --out out/frames \
  --png --ply --csv
./build/tools/demo/veriviri_demo summary out/sample.oni out/frames out/data
