#!/usr/bin/env bash
# The export check itself: with a list that lacks a pattern, or names an export the
# library lacks, it must fail and name the symbol.
#   exported_symbols_check_test.sh LIBRARY ALLOWED_LIST CHECK_SCRIPT
set -euo pipefail
lib=$1
allowed=$2
check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# list change | what the check must report
cases=(
  "drop ^scanOpenLib\$|unexpected export: scanOpenLib (scanOpenLib)"
  "drop ^_ZN13COrmWinErrors|unexpected export: _ZN13COrmWinErrors"
  "add ^noSuchExport\$|missing export: noSuchExport"
)
for c in "${cases[@]}"; do
  IFS='|' read -r change expect <<<"$c"
  read -r action pattern <<<"$change"
  case $action in
    drop) grep -vxF -- "$pattern" "$allowed" > "$work/list" ;;
    add) { cat "$allowed"; echo "$pattern"; } > "$work/list" ;;
  esac
  status=0
  "$check" "$lib" "$work/list" > "$work/out.txt" 2>&1 || status=$?
  ((status == 1)) || fail "$change: exit status $status: $(cat "$work/out.txt")"
  grep -qF -- "$expect" "$work/out.txt" || fail "$change: $(cat "$work/out.txt")"
done
echo "the export check catches stray and missing exports"
