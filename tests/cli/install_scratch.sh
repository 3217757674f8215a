# Sourced by the installed-program checks with `build` and `work` set: installs the library and
# the veriviri program into a fresh prefix under $work and sets `cli` to the installed program,
# which must find its library through its own run path (no LD_LIBRARY_PATH).
rm -rf "$work" && mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
cli="$prefix/bin/veriviri"
test -x "$cli" || { echo "not installed: $cli"; exit 1; }
unset LD_LIBRARY_PATH
export XDG_CACHE_HOME="$work/cache"
