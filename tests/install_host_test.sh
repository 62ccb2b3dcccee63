#!/usr/bin/env bash
# Installs the built library into a private prefix, then builds and runs a small host
# against it twice: once through the CMake package, once through pkg-config.
set -euo pipefail
build=$1
host_source=$2
cxx=$3
sanitize=${4:-}
cc=${5:-gcc}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# Shows a host's standard output and fails when it holds a line the host did not print
# (the lines matching the grep patterns given): the library never writes there.
only_host_output() {
  local out=$1
  shift
  cat "$out"
  if grep -v "$@" "$out"; then
    echo "the library wrote to the host's standard output" >&2
    exit 1
  fi
}

flags=""
cxxflags=""
if [[ -n $sanitize ]]; then
  flags="-fsanitize=$sanitize"
  # The error registry exports its operations one by one, not its type information,
  # which the vptr check of a sanitized C++ host would need.
  cxxflags="$flags -fno-sanitize=vptr"
fi

echo "== through the CMake package"
cmake -S "$host_source" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_BUILD_RPATH="$prefix/lib" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/qx_host"
"$work/cmake/qx_sdk_host"

# As README.md ("Building a host") tells a host to build, with P the prefix.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
echo "== through pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++20 $cxxflags "$host_source/host.cpp" $(pkg-config --cflags --libs qx_sdk) \
  -Wl,-rpath,"$prefix/lib" -o "$work/pc_host"
"$work/pc_host"
echo "== a QxSdk host through pkg-config"
# shellcheck disable=SC2046
"$cxx" -std=c++20 $cxxflags "$host_source/sdk_host.cpp" $(pkg-config --cflags --libs qx_sdk) \
  -Wl,-rpath,"$prefix/lib" -o "$work/pc_sdk_host"
"$work/pc_sdk_host" >"$work/sdk_host.out"
only_host_output "$work/sdk_host.out" -e '^QxSdk host: '

echo "== a C99 host through pkg-config: memory hooks and the texts of the first results"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$host_source/host_c.c" \
  $(pkg-config --cflags --libs qx_sdk) -Wl,-rpath,"$prefix/lib" -o "$work/c_host"
"$work/c_host" >"$work/c_host.out" 2>"$work/c_host.err"
only_host_output "$work/c_host.out" -e '^-\?[0-9]\+: ' -e '^C host opened'

echo "== a C99 host of the simulated scanners through pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$host_source/simulate_host_c.c" \
  $(pkg-config --cflags --libs qx_sdk) -Wl,-rpath,"$prefix/lib" -o "$work/simulate_host"
"$work/simulate_host"
