#!/usr/bin/env bash
# The calibration example's sessions against a scripted QxSdk: each case's standard
# output (the home folder written as HOME) must equal its golden transcript and the exit
# status its expected value. Then the simulated form on the library's simulated scanner:
# its outcome is pinned the same way, and its exit status is the result it printed.
#   transcripts_test.sh STUB_EXAMPLE EXAMPLE TRANSCRIPT_FOLDER [simulated]
# With "simulated" only the simulated form runs: its runs wait for the simulated scanner
# in real time (minutes).
set -uo pipefail
stub=$1 example=$2 golden=$3 mode=${4:-sessions}
home=$(getent passwd "$(id -u)" | cut -d: -f6)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# case NAME INPUT EXPECTED_STATUS [ENV=VALUE...] -- ARGS...
check() {
  local name=$1 input=$2 expected=$3
  shift 3
  local env=()
  while [[ $# -gt 0 && $1 != -- ]]; do env+=("$1"); shift; done
  shift
  printf '%b' "$input" | env "${env[@]}" "$stub" "$@" >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  sed "s|$home|HOME|g" "$work/$name.out" >"$work/$name.txt"
  if ! diff -u "$golden/$name.txt" "$work/$name.txt"; then
    echo "FAIL $name: transcript differs"
    failed=1
  fi
  if [[ $status -ne $expected ]]; then
    echo "FAIL $name: exit status $status, expected $expected"
    failed=1
  fi
}

if [[ $mode == sessions ]]; then
check answers_no 'n\nn\n' 0 -- SCANNER1
check long_id 'n\nn\n' 0 -- ABCDEFGHIJKLMNOPQRST
# The scripted library says what it was given on standard error: 15 characters of the id.
if ! grep -Fxq '[stub] Select id="ABCDEFGHIJKLMNO"' "$work/long_id.err"; then
  echo "FAIL long_id: the id did not arrive cut to 15 characters"
  failed=1
fi
check no_scanner 'n\nn\n' 5 QX_STUB_NO_SCANNER=1 -- SCANNER1
check progress 'y\nn\n' 0 -- SCANNER1
check failed_calibration 'y\ny\n' 13 QX_STUB_FAIL_AT=2 -- SCANNER1
# The end of the input at a prompt is "n".
check end_of_input '' 0 -- SCANNER1
exit $failed
fi

# The simulated scanner: the full run, its files in the folder given.
out=$work/simulated
printf 'y\nn\n' | "$example" --simulated --out "$out" >"$work/simulated.out" 2>"$work/simulated.err"
status=$?
# The seconds the countdown shows depend on how long the scanner took: they become "...".
sed -E "s|$home|HOME|g; s|$out/|OUT/|g; s/^((Mechanical)?Calibration\.\.)( -?[0-9]+)* Done$/\1 ... Done/" \
  "$work/simulated.out" >"$work/simulated.txt"
if ! diff -u "$golden/simulated.txt" "$work/simulated.txt"; then
  echo "FAIL simulated: transcript differs"
  failed=1
fi
printed=$(grep '^Result  : ' "$work/simulated.out" | tail -n 1 | awk '{print $3}')
if [[ -z $printed || $(( printed & 255 )) -ne $status ]]; then
  echo "FAIL simulated: exit status $status is not the printed result $printed"
  failed=1
fi
exit $failed
