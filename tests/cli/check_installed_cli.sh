#!/usr/bin/env bash
# check_installed_cli.sh BUILD_DIR WORK_DIR SAMPLEGEN
# Installs the library and the veriviri program into a scratch prefix and runs the installed
# program as a user would: it must find its library through its own run path.
set -euo pipefail
build=$1 work=$2 samplegen=$3
source "$(dirname "$0")/install_scratch.sh"

"$cli" --version | grep -q '^veriviri '
"$samplegen" "$work/sample.oni" --frames 3 >/dev/null
"$cli" info "$work/sample.oni" | grep -q '320 x 240'
"$cli" export "$work/sample.oni" --out "$work/out" >/dev/null
test -s "$work/out/frame_000002_dist.png"
test -s "$work/out/frame_000002.ply"
test -s "$work/out/frame_000002_depth16.png"
grep -q "\"intrinsic_matrix\": \[260, 0, 0, 0, 260, 0, 159.5, 119.5, 1\]" "$work/out/intrinsics.json"
test -s "$work/out/stats.csv"
# Bad arguments: usage and exit code 2.
set +e
"$cli" export "$work/sample.oni" 2>/dev/null
rc=$?
set -e
test "$rc" -eq 2 || { echo "expected exit code 2, got $rc"; exit 1; }
# The manual page, the bash completion and the example sources.
test -s "$prefix/share/man/man1/veriviri.1"
test -s "$prefix/share/bash-completion/completions/veriviri"
test -s "$prefix/share/doc/veriviri/examples/capture_points.c"
test -s "$prefix/share/doc/veriviri/examples/list_params.c"
echo "installed veriviri check passed"
