#!/usr/bin/env bash
# check_usb_cli.sh BUILD_DIR WORK_DIR USBCAM
# The installed veriviri command against the emulated USB camera (run under umockdev's preload):
# listing, information, calibration download, a firmware transfer, and a refused one that exits
# with 1 and the camera's reason.
set -euo pipefail
build=$1 work=$2 usbcam=$3
source "$(dirname "$0")/install_scratch.sh"

"$usbcam" -- "$cli" list | grep -q '^usb://001:001:001 .*QZ-E2-SIM'
# The calibration is downloaded at open when the data folder has none.
"$usbcam" -- "$cli" --data-dir "$work/data" info usb://1:1 | grep -q '^Calib file .*found'
rm -f "$work"/data/tovix_param_*.bin
"$usbcam" --zip -- "$cli" --data-dir "$work/data" calib download usb://1:1 | grep -q 'tovix_param_'
test -s "$(ls "$work"/data/tovix_param_*.bin)"

head -c 100000 /dev/urandom > "$work/fw.bin"
"$usbcam" -- "$cli" --data-dir "$work/data" firmware usb://1:1 9 3 "$work/fw.bin" --yes |
  grep -q 'transfer finished'
set +e
out=$("$usbcam" --refuse erase -- "$cli" --data-dir "$work/data" firmware usb://1:1 9 3 \
      "$work/fw.bin" --yes 2>&1)
rc=$?
set -e
test "$rc" -eq 1 || { echo "refused transfer: expected exit code 1, got $rc: $out"; exit 1; }
echo "$out" | grep -q "refused by the camera: the camera's erase ended with status 5" ||
  { echo "refusal without the camera's reason: $out"; exit 1; }
echo "veriviri against the emulated USB camera: passed"
