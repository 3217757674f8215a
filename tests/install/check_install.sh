#!/usr/bin/env bash
# check_install.sh BUILD_DIR WORK_DIR CONSUMER_SRC
set -euo pipefail
build=$1 work=$2 consumer=$3
rm -rf "$work" && mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

# Each public header alone, as C and as C++, warnings as errors.
for h in "$prefix"/include/veriviri/*.h; do
  name=$(basename "$h")
  printf '#include <veriviri/%s>\nint main(void) { return 0; }\n' "$name" >"$work/h.c"
  "${CC:-cc}" -std=c99 -Wall -Wextra -Werror -pedantic -I"$prefix/include" -c "$work/h.c" -o "$work/h_c.o"
  cp "$work/h.c" "$work/h.cpp"
  "${CXX:-c++}" -std=c++11 -Wall -Wextra -Werror -I"$prefix/include" -c "$work/h.cpp" -o "$work/h_cpp.o"
done

# find_package(veriviri CONFIG)
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$work/cmake-build/consumer" | grep -q '^veriviri '

# pkg-config veriviri
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1)
export PKG_CONFIG_PATH="$libdir"
"${CC:-cc}" -std=c99 "$consumer/consumer.c" $(pkg-config --cflags --libs veriviri) -o "$work/consumer_pc"
LD_LIBRARY_PATH="$(dirname "$libdir"):${LD_LIBRARY_PATH:-}" "$work/consumer_pc" | grep -q '^veriviri '
echo "install check passed"
