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

echo "== through pkg-config"
pc=$(dirname "$(find "$prefix" -name qx_sdk.pc | head -n 1)")
libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir qx_sdk)
# shellcheck disable=SC2046
"$cxx" -std=c++20 $cxxflags "$host_source/host.cpp" $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs qx_sdk) \
  -Wl,-rpath,"$libdir" -o "$work/pc_host"
"$work/pc_host"

echo "== a C99 host through pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$host_source/host_c.c" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs qx_sdk) -Wl,-rpath,"$libdir" -o "$work/c_host"
"$work/c_host"

echo "== a C99 host of the simulated scanners through pkg-config"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$host_source/simulate_host_c.c" \
  $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs qx_sdk) -Wl,-rpath,"$libdir" -o "$work/simulate_host"
"$work/simulate_host"
