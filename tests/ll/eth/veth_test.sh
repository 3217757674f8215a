#!/bin/sh
# Discovery across a real interface: the emulated camera sits in a network namespace of its
# own behind a veth link (198.51.100.2), the host side (198.51.100.1) lists and captures with
# discovery limited to that link. Both sides live in namespaces this script creates inside the
# test's private one, so nothing leaves the machine. Exit 77 (skip) where that cannot be set up.
# Usage: veth_test.sh ETHCAM_PROGRAM VERIVIRI_PROGRAM
ethcam=$1
cli=$2
if ip -o link show | grep -qv ': lo:'; then
  echo "skip: needs a private network namespace with only loopback"
  exit 77
fi
exec unshare -n sh -s "$ethcam" "$cli" <<'HOST'
ethcam=$1
cli=$2
ip link set lo up
unshare -n sh -c '
  for i in $(seq 100); do ip link show vc >/dev/null 2>&1 && break; sleep 0.05; done
  ip link set lo up && ip addr add 198.51.100.2/24 dev vc && ip link set vc up &&
  exec "$0" --ip 198.51.100.2 --port 10002 --fps 30' "$ethcam" >/dev/null 2>&1 &
cam=$!
sleep 0.2
if ! ip link add vh type veth peer name vc netns $cam 2>/dev/null; then
  kill $cam
  echo "skip: cannot create a veth link here"
  exit 77
fi
ip addr add 198.51.100.1/24 dev vh && ip link set vh up
sleep 1
export VERIVIRI_ETH_INTERFACES=vh VERIVIRI_ETH_DISCOVERY_PORT=10002
dir=$(mktemp -d)
list=$("$cli" --data-dir "$dir" list 2>&1)
cap=$("$cli" --data-dir "$dir" capture -n 20 "$(echo "$list" | grep -o 'eth://[^ ]*' | head -1)" 2>&1 | tr '\r' '\n' | tail -1)
kill $cam
rm -rf "$dir"
echo "list: $list"
echo "capture: $cap"
echo "$list" | grep -q '@198.51.100.2 ' || { echo "FAIL: camera not listed across the link"; exit 1; }
echo "$cap" | grep -q 'captured 20 frames.* 0 dropped, 0 errors' || { echo "FAIL: capture"; exit 1; }
echo "ok"
HOST
