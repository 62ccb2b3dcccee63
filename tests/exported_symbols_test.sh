#!/usr/bin/env bash
# Fails when the library defines a dynamic symbol that is not on the allowed list, or
# lacks one of the listed exact names. Each check is one pass over the symbol list.
set -euo pipefail
lib=$1
allowed=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -vE '^\s*(#|$)' "$allowed" > "$work/patterns"
# Symbols every shared object or sanitizer build defines on its own.
toolchain='^(_init|_fini|_edata|_end|__bss_start|__odr_asan[._].*|__asan_.*|__ubsan_.*|__tsan_.*)$'

nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u > "$work/symbols"
status=0

# Symbols that no pattern allows.
grep -vE "$toolchain" "$work/symbols" | grep -vE -f "$work/patterns" > "$work/unexpected" || true
if [[ -s $work/unexpected ]]; then
  paste -d' ' "$work/unexpected" <(c++filt < "$work/unexpected" | sed 's/.*/(&)/') | sed 's/^/unexpected export: /'
  status=1
fi

# Every exact name on the list must be there.
sed -nE 's/^\^([A-Za-z_0-9]+)\$$/\1/p' "$work/patterns" | sort -u > "$work/exact"
comm -23 "$work/exact" "$work/symbols" > "$work/missing"
if [[ -s $work/missing ]]; then
  sed 's/^/missing export: /' "$work/missing"
  status=1
fi

if ((status == 0)); then
  echo "exports match the allowed list ($(wc -l < "$work/symbols") symbols)"
fi
exit $status
