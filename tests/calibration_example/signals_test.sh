#!/usr/bin/env bash
# SIGINT and SIGTERM to the calibration example: a calibration going on is cancelled
# through the library and waited for, the program says so and exits with 128 + the
# signal; at a prompt, where nothing is going on, it says so and exits the same way.
#   signals_test.sh STUB_EXAMPLE EXAMPLE
# The stub's calibration holds until it is cancelled; the example's simulated scanner
# waits minutes in its initialisation on the system clock, so a signal sent once that
# task has begun meets the run going on, whatever the machine's speed.
set -uo pipefail
stub=$1 example=$2
source "$(dirname "$0")/test_support.sh"

# run NAME SIGNAL ANSWERS UNTIL_FILE UNTIL_TEXT PROGRAM ARGS...: starts the program on a
# pipe that stays open, gives it the answers, sends the signal once UNTIL_TEXT is in
# UNTIL_FILE ("-": its standard output), and waits (at most 150 s) for its end; its exit
# status into $status. A program that ends or does not write the text within 120 s fails
# the test: a signal sent on a guess could come before the moment the case is about.
run() {
  local name=$1 signal=$2 answers=$3 until_file=$4 until=$5
  shift 5
  [[ $until_file == - ]] && until_file=$work/$name.out
  rm -f "$work/in"
  mkfifo "$work/in"
  "$@" <"$work/in" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  exec 3>"$work/in"
  printf '%b' "$answers" >&3
  local deadline=$((SECONDS + 120))
  until grep -Fq -- "$until" "$until_file" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); then
      fail "$name: no \"$until\" in $until_file before the signal: $(cat "$work/$name.out" "$work/$name.err")"
      break
    fi
    sleep 0.05
  done
  kill "-$signal" "$pid" 2>/dev/null
  if ! ended "$pid" 150; then
    fail "$name: still running 150 s after SIG$signal"
    kill -9 "$pid"
  fi
  wait "$pid"
  status=$?
  pid=
  exec 3>&-
}

expect() {
  local name=$1 text=$2
  grep -Fq -- "$text" "$work/$name.out" || fail "$name: no \"$text\" in: $(cat "$work/$name.out")"
}

run session_cancel INT 'y\n' - 'GetProgress..' env QX_STUB_HOLD=1 "$stub" SCANNER1
[[ $status -eq 130 ]] || fail "session_cancel: exit status $status, expected 130"
grep -Fxq '[stub] Cancel' "$work/session_cancel.err" || fail "session_cancel: the calibration was not cancelled"
expect session_cancel 'Cancelling the run (SIGINT); waiting for the scanner to be recovered and the run to end...'
expect session_cancel ' cancelled'
expect session_cancel 'Close.. Done'

run session_prompt TERM '' - "Normalization scanner?" "$stub" SCANNER1
[[ $status -eq 143 ]] || fail "session_prompt: exit status $status, expected 143"
expect session_prompt 'Stopped by SIGTERM; no run was going on.'

# The signal comes once the run's second task, which waits minutes for the scanner, has
# begun (its line in the host log): the task it stops then ends with the cancel's
# result. Sent on "Calibration..", it could come before the first task had begun on a
# slow machine, and the run ended between tasks with no task's result.
out=$work/results
run run_cancel TERM 'y\n' "$out/calibration_host.log" 'InitializeScanner expected' "$example" --simulated --out "$out"
[[ $status -eq 143 ]] || fail "run_cancel: exit status $status, expected 143"
expect run_cancel 'Cancelling the run (SIGTERM); waiting for the scanner to be recovered and the run to end...'
expect run_cancel 'Stopped by SIGTERM: the run was cancelled and has ended.'
expect run_cancel 'Close.. Done'
grep -q '^Result  : ' "$work/run_cancel.out" || fail "run_cancel: no result printed"
! grep -Fq 'Stitch scanner?' "$work/run_cancel.out" || fail "run_cancel: the mechanical run was offered after the cancel"
# The run completed its result file: the task it stopped in has its result.
grep -Eq '^OrmResult += 0x[0-9a-f]{8}$' "$out/pelvaneresult.log" ||
  fail "run_cancel: the result file holds no result: $(cat "$out/pelvaneresult.log")"
exit $failed
