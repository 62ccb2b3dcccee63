#!/usr/bin/env bash
# The calibration example's backup of the scanner's calibration against the demonstration
# scanner (its waits sped up) and the example's instant build, mechanical runs only: a
# link or a pipe at the backup's name stops the run before the scanner is touched, and the
# example names the file and the reason; a run whose only failure is a file it could not
# write (a pipe at pelvane.log) keeps its calibration: nothing is loaded back, and no mark
# of an unfinished run is left.
#   backup_test.sh DEMO_SCANNER INSTANT_EXAMPLE
set -uo pipefail
scanner=$1 instant=$2
source "$(dirname "$0")/test_support.sh"

start_scanner --speed 1000

# mechanical NAME: the mechanical run into $work/NAME, its exit status in $status.
mechanical() {
  printf 'n\ny\n' | ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 600 "$instant" --address "$address" \
    --out "$work/$1" >"$work/$1.out" 2>"$work/$1.err"
  status=$?
  [[ $status -ne 124 ]] || fail "$1: the run did not end within 600 s"
}

not_a_file='a link, a pipe or something else than a file is at that name'
for kind in pipe link; do
  mkdir -p "$work/$kind"
  backup=$work/$kind/calibration_backup.bin
  printf 'keep me\n' >"$work/victim"
  if [[ $kind == pipe ]]; then mkfifo "$backup"; else ln -s "$work/victim" "$backup"; fi
  mechanical "$kind"
  # 0x84330010: the refused backup as the run reports it; its low byte.
  [[ $status -eq 16 ]] || fail "$kind: exit status $status, expected 16: $(tail -n 8 "$work/$kind.out")"
  grep -Fxq "Not written: $backup: $not_a_file" "$work/$kind.out" ||
    fail "$kind: the backup file is not named with its reason: $(cat "$work/$kind.out")"
  grep -Fxq "The scanner was not calibrated (the result above), and the files above were not written." \
    "$work/$kind.out" || fail "$kind: no word on the calibration: $(cat "$work/$kind.out")"
  [[ $(grep -cE '^  \w+: ' "$work/$kind.out") -eq 1 ]] ||
    fail "$kind: a task ran after the refused backup: $(grep -E '^  \w+: ' "$work/$kind.out")"
  ! grep -Fq 'Restore :' "$work/$kind.out" || fail "$kind: a restore without a backup"
  [[ $kind == link && -L $backup || $kind == pipe && -p $backup ]] || fail "$kind: the $kind at the backup's name was replaced"
  [[ $(cat "$work/victim") == 'keep me' ]] || fail "$kind: the file behind the link was changed"
  [[ ! -e $backup.unfinished-run ]] || fail "$kind: a run that never began is marked unfinished"
done

# A pipe at the calibration log's name: every task ends ok, the run ends 0x8433000E.
mkdir -p "$work/unwritten"
mkfifo "$work/unwritten/pelvane.log"
mechanical unwritten
[[ $status -eq 14 ]] || fail "unwritten: exit status $status, expected 14: $(tail -n 8 "$work/unwritten.out") $(cat "$work/unwritten.err")"
grep -Fq "Not written: $work/unwritten/pelvane.log: " "$work/unwritten.out" ||
  fail "unwritten: pelvane.log is not named: $(cat "$work/unwritten.out")"
grep -Fxq "Result  : 0x8433000E An operating system error was detected" "$work/unwritten.out" ||
  fail "unwritten: the result line: $(grep -F 'Result  :' "$work/unwritten.out")"
! grep -Fq 'Restore :' "$work/unwritten.out" ||
  fail "unwritten: the calibration the run made was rolled back: $(grep -F 'Restore :' "$work/unwritten.out")"
[[ -f $work/unwritten/calibration_backup.bin ]] || fail "unwritten: no backup was taken"
[[ ! -e $work/unwritten/calibration_backup.bin.unfinished-run ]] || fail "unwritten: the run that ended is marked unfinished"

stop_scanner
exit $failed
