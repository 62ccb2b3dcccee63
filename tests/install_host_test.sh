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

echo "== a C99 host of the calibration entry points, loading the library with dlopen"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $flags "$host_source/calibration_host_c.c" \
  $(pkg-config --cflags qx_sdk) -ldl -lpthread -o "$work/calibration_host"
library=$(find "$prefix/lib" -name 'libqx_sdk.so.*.*' | head -n 1)
"$work/calibration_host" "$library" >"$work/calibration_host.out" 2>"$work/calibration_host.err" || {
  cat "$work/calibration_host.out" "$work/calibration_host.err"
  exit 1
}
only_host_output "$work/calibration_host.out" -e '^calibration host: '
# The runs start no program: their clean-up is file-system calls, never a shell.
if command -v strace >/dev/null && strace -f -qq -e trace=none true 2>/dev/null; then
  # The leak checker cannot run under a tracer; the run above checked for leaks.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
    strace -f -qq -e trace=execve -o "$work/execve.log" "$work/calibration_host" "$library" >/dev/null 2>&1
  if [[ $(grep -c 'execve(' "$work/execve.log") -ne 1 ]]; then
    echo "a calibration run started a program:" >&2
    cat "$work/execve.log" >&2
    exit 1
  fi
else
  echo "(strace cannot trace here: the check that no program is started is skipped)"
fi
