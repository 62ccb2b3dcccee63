#!/usr/bin/env bash
# The calibration example's sessions against a scripted QxSdk: each case's standard
# output (the home folder written as HOME) must equal its golden transcript and the exit
# status its expected value (the simulated form has its own test, simulated_test.sh).
#   transcripts_test.sh STUB_EXAMPLE TRANSCRIPT_FOLDER
set -uo pipefail
stub=$1 golden=$2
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

check answers_no 'n\nn\n' 0 -- SCANNER1
check long_id 'n\nn\n' 0 -- ABCDEFGHIJKLMNOPQRST
# The scripted library says what it was given on standard error: 15 characters of the id.
if ! grep -Fxq '[stub] Select id="ABCDEFGHIJKLMNO"' "$work/long_id.err"; then
  echo "FAIL long_id: the id did not arrive cut to 15 characters"
  failed=1
fi
check no_scanner 'n\nn\n' 5 QX_STUB_NO_SCANNER=1 -- SCANNER1
# A scanner that does not answer gets a hint on what to do.
if ! grep -Fxq 'calibration_example: no scanner answers as "SCANNER1"; check the id, or see --help' "$work/no_scanner.err"; then
  echo "FAIL no_scanner: no hint on standard error"
  failed=1
fi
check progress 'y\nn\n' 0 -- SCANNER1
check failed_calibration 'y\ny\n' 13 QX_STUB_FAIL_AT=2 -- SCANNER1
# The end of the input at a prompt is "n".
check end_of_input '' 0 -- SCANNER1
# The calibrations asked for, in order: normalisation is type 2, stitching type 1.
printf 'y\ny\n' | "$stub" SCANNER1 >"$work/types.out" 2>"$work/types.err"
types=$(grep -o 'CalibrateAsync type=[0-9]*' "$work/types.err" | tr '\n' ' ')
if [[ $types != 'CalibrateAsync type=2 CalibrateAsync type=1 ' ]]; then
  echo "FAIL types: the calibrations asked for were '$types', expected type 2 then type 1"
  failed=1
fi
# The simulated form through the scripted entry points: both runs report different
# results, and the exit status is the last run's.
printf 'y\ny\n' | QX_STUB_FULL_RESULT=7 QX_STUB_MECHANICAL_RESULT=9 timeout 60 "$stub" --simulated \
  --out "$work/simulated" >"$work/simulated.out" 2>"$work/simulated.err"
status=$?
if ! grep -Fxq '[stub] MechanicalCalibration' "$work/simulated.err" || [[ $status -ne 9 ]]; then
  echo "FAIL simulated: exit status $status, expected 9, the last run's result"
  failed=1
fi
exit $failed
