#!/usr/bin/env bash
# Sets up, builds and runs the demo: generates the sample recording (a virtual camera before a
# moving scene) if it is missing, exports every frame with `veriviri export` (distance and gray
# PNGs, coloured PLY point clouds, statistics) and prints a one-page summary with the distance
# error against the scene's ground truth, for the EPC camera and then the IMX one. Everything
# lands in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the library, the command and the demo: tests and benchmarks need packages the demo does not.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVERIVIRI_BUILD_TESTS=OFF \
  -DVERIVIRI_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target veriviri_cli veriviri_samplegen_cli veriviri_demo \
  veriviri_ethcam_cli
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
# The IMX camera (640 x 480, lens and calibration from the recording's calibration file).
if [ ! -s out/sample_imx.oni ]; then
  echo "generating the IMX sample recording out/sample_imx.oni"
  ./build/tools/samplegen/veriviri_samplegen out/sample_imx.oni --imx --frames 20
fi
rm -rf out/frames_imx
./build/tools/cli/veriviri --data-dir out/data export out/sample_imx.oni --out out/frames_imx \
  --png --ply --csv
./build/tools/demo/veriviri_demo summary out/sample_imx.oni out/frames_imx out/data
# A network camera: the emulated camera on loopback, found by discovery, captured and exported.
# Discovery broadcasts, so this part runs only inside a private network namespace whose only
# interface is loopback; where none can be made it is skipped.
if unshare -rn true 2>/dev/null; then
  rm -rf out/frames_eth
  unshare -rn bash -c 'set -euo pipefail; ip link set lo up
    export VERIVIRI_ETH_INTERFACES=lo
    ./build/tools/ethcam/veriviri-ethcam --ip 127.0.0.2 --fps 30 >/dev/null &
    camera=$!; trap "kill $camera" EXIT; sleep 0.5
    echo "network camera (emulated, on loopback in a private namespace):"
    ./build/tools/cli/veriviri list
    uri=$(./build/tools/cli/veriviri list | awk "/^eth:/ {print \$1; exit}")
    ./build/tools/cli/veriviri capture "$uri" -n 60
    ./build/tools/cli/veriviri --data-dir out/data export "$uri" --out out/frames_eth \
      --frames 10 --png --ply --csv'
else
  echo "network camera part skipped: no private network namespace can be made here"
fi
