#!/usr/bin/env bash
# Fails when the library defines a dynamic symbol that is not on the allowed list, or
# lacks one of the listed exact names.
set -euo pipefail
lib=$1
allowed=$2

patterns=$(grep -vE '^\s*(#|$)' "$allowed")
# Symbols every shared object or sanitizer build defines on its own.
toolchain='^(_init|_fini|_edata|_end|__bss_start|__odr_asan[._].*|__asan_.*|__ubsan_.*|__tsan_.*)$'

symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
status=0
while IFS= read -r sym; do
  [[ -z $sym ]] && continue
  [[ $sym =~ $toolchain ]] && continue
  if ! grep -qE -f <(printf '%s\n' "$patterns") <<<"$sym"; then
    echo "unexpected export: $sym ($(c++filt "$sym"))"
    status=1
  fi
done <<<"$symbols"

# Every exact name on the list must be there.
while IFS= read -r p; do
  if [[ $p =~ ^\^([A-Za-z_0-9]+)\$$ ]]; then
    name=${BASH_REMATCH[1]}
    if ! grep -qx "$name" <<<"$symbols"; then
      echo "missing export: $name"
      status=1
    fi
  fi
done <<<"$patterns"

if ((status == 0)); then
  echo "exports match the allowed list ($(wc -l <<<"$symbols") symbols)"
fi
exit $status
