#!/usr/bin/env bash
# The scanner's calibration survives the calibration example killed (SIGKILL) at any
# moment of a full run. The demonstration scanner (its waits sped up) and the example's
# instant build: the scanner is calibrated fully once, and its stored calibration read
# back through a run's backup; then, for each moment, a full run is killed there (each
# moment an event: a line printed, a log line, the backup file read), the next run says
# that a run never ended, is cancelled on purpose once its basic calibration begins and
# loads the backup back; a last run's backup then shows the scanner's flash. Every backup
# left in the folder, and every flash read back, is the full calibration: each data set
# byte for byte.
#   kill_test.sh DEMO_SCANNER INSTANT_EXAMPLE
set -uo pipefail
scanner=$1 instant=$2
source "$(dirname "$0")/test_support.sh"

start_scanner --speed 1000
out=$work/out
mkdir -p "$out"
backup=$out/calibration_backup.bin
host_log=$out/calibration_host.log
example=
limit=900  # seconds any one wait may take: a full run takes about a minute here

# start NAME ANSWERS: the example on a pipe that stays open, given the answers; its
# process id in $example. Its host log is taken away first, so that every line waited
# for is this run's.
start() {
  rm -f "$host_log" "$work/in"
  mkfifo "$work/in"
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$instant" --address "$address" --out "$out" \
    <"$work/in" >"$work/$1.out" 2>"$work/$1.err" &
  example=$!
  exec 3>"$work/in"
  printf '%b' "$2" >&3
}

# wait_for FILE TEXT: until FILE holds TEXT (a fixed string); false when the example
# ended first or the wait took $limit s.
wait_for() {
  local deadline=$((SECONDS + limit))
  until grep -Fq -- "$2" "$1" 2>/dev/null; do
    if ! kill -0 "$example" 2>/dev/null || ((SECONDS >= deadline)); then
      grep -Fq -- "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.02
  done
}

# same_calibration DUMP: whether the backup holds the calibration of DUMP: every data set
# byte for byte, and a header area of the same size (the scanner keeps the light
# profiles' time stamp of a killed run's save in it across a restore).
same_calibration() {
  python3 - "$backup" "$1" <<'PY'
import struct, sys
def records(path):
    data, out, at = open(path, 'rb').read(), [], 0
    for _ in range(5):
        size = max(struct.unpack_from('<i', data, at)[0], 0)
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return out, at == len(data)
(a, whole_a), (b, whole_b) = records(sys.argv[1]), records(sys.argv[2])
sys.exit(0 if whole_a and whole_b and a[:4] == b[:4] and len(a[4]) == len(b[4]) else 1)
PY
}

# file_written PATH: until a file is at PATH, as wait_for.
file_written() {
  local deadline=$((SECONDS + limit))
  until [[ -e $1 ]]; do
    if ! kill -0 "$example" 2>/dev/null || ((SECONDS >= deadline)); then
      [[ -e $1 ]]
      return
    fi
    sleep 0.02
  done
}

# finish NAME: waits for the example's end; its exit status in $status.
finish() {
  if ! ended "$example" "$limit"; then
    fail "$1: still running after $limit s"
    kill -9 "$example"
  fi
  wait "$example"
  status=$?
  exec 3>&-
}

# cancelled_at NAME TEXT: a full run cancelled (SIGTERM) once its host log holds TEXT;
# it must end 143 with its backup loaded back. A run that fails by itself before TEXT is
# just as good a failed run: it must have loaded its backup back too.
cancelled_at() {
  start "$1" 'y\nn\n'
  wait_for "$host_log" "$2" && kill -TERM "$example"
  finish "$1"
  [[ $status -ne 0 ]] || fail "$1: the run that was to fail ended 0: $(tail -n 8 "$work/$1.out")"
  [[ $status -eq 143 ]] || grep -Fq "$2" "$host_log" ||
    echo "$1: ended with $status before \"$2\": $(grep -F 'Result  :' "$work/$1.out")"
  grep -Fq "Restore : the scanner's calibration from before the run was loaded back from $backup" "$work/$1.out" ||
    fail "$1: the backup was not loaded back: $(grep -F -e 'Restore' -e 'Result  :' "$work/$1.out")"
}

# The scanner calibrated fully, then its flash read back by a run's backup.
start calibrate 'y\nn\n'
finish calibrate
[[ $status -eq 0 ]] || fail "calibrate: exit status $status: $(tail -n 12 "$work/calibrate.out")"
empty=$(stat -c %s "$backup")
cancelled_at probe 'InitializeScanner expected'
cp "$backup" "$work/full.bin"
full=$(stat -c %s "$work/full.bin")
echo "backups: $empty bytes before the calibration, $full bytes after it"
((full > empty)) || fail "the calibration stored nothing: $full bytes after it, $empty before"

# The moments: NAME|KIND TEXT, where KIND is "out" (the example printed TEXT), "log" (its
# host log holds TEXT), "calibration" (its calibration log holds TEXT), "file" (the run
# wrote the file TEXT into the folder) or "restore" (the run cancelled at TEXT in the host
# log, and killed once the library has read the backup to load it back).
# The kill inside the light-current search lands while the scanner holds the search's
# zero lamp currents (the line follows their write): the currents to give back must then
# be in the folder, and the next run's initialisation gives them back, so that its bar
# code is read (every scan would be black). A kill in the alignment can make a later
# alignment fail, so the moment at its start comes after the one inside it.
# QX_KILL_MOMENTS="NAME ..." runs only those.
kept=$out/light_currents.kept
moments=(
  'starting|out Calibration..'
  'initialisation|log InitializeScanner expected'
  'bar_code|log ReadBarCode expected'
  'restore|restore CalibrateBasic expected'
  'light_current_zero|calibration Light Current Levels: RGB/M'
  'alignment_scanned|file StitchArea_AB.tif'
  'alignment|log CalibrateAlignment expected'
  'basic_1200dpi_stored|file CISStartStop_1200_Red.ovk'
)
for entry in "${moments[@]}"; do
  [[ -z ${QX_KILL_MOMENTS:-} || " $QX_KILL_MOMENTS " == *" ${entry%%|*} "* ]] || continue
  name=${entry%%|*}
  event=${entry#*|}
  kind=${event%% *}
  text=${event#* }
  [[ $kind != file ]] || rm -f "$out/$text"
  [[ $kind != calibration ]] || rm -f "$out/pelvane.log"
  start "$name" 'y\nn\n'
  came=1
  case $kind in
    out) wait_for "$work/$name.out" "$text" || came=0 ;;
    log) wait_for "$host_log" "$text" || came=0 ;;
    calibration) wait_for "$out/pelvane.log" "$text" || came=0 ;;
    file) file_written "$out/$text" || came=0 ;;
    restore)
      wait_for "$host_log" "$text" || came=0
      python3 "$(dirname "$0")/kill_on_read.py" "$out" calibration_backup.bin "$example" >"$work/watch.out" &
      watcher=$!
      for _ in $(seq 200); do
        grep -Fq watching "$work/watch.out" && break
        sleep 0.05
      done
      kill -TERM "$example"
      ;;
  esac
  ((came)) || fail "$name: the event \"$event\" never came: $(tail -n 5 "$work/$name.out")"
  [[ $kind == restore ]] || kill -9 "$example" 2>/dev/null
  finish "$name"
  if [[ $kind == restore ]]; then
    kill "$watcher" 2>/dev/null
    wait "$watcher"
    grep -Fq killed "$work/watch.out" || fail "$name: the backup was never read for the restore"
    ! grep -Fq 'Restore :' "$work/$name.out" || fail "$name: the restore ended before the kill"
  fi
  [[ $status -eq 137 ]] || fail "$name: the killed run ended with $status: $(tail -n 5 "$work/$name.out")"
  ! grep -q '^Result  :' "$work/$name.out" || fail "$name: the run had ended before the kill"
  same_calibration "$work/full.bin" ||
    fail "$name: after the kill the backup ($(stat -c %s "$backup") bytes) is not the full calibration's ($full bytes)"
  if [[ $kind == calibration ]]; then
    [[ -e $kept ]] || fail "$name: no lamp currents were kept as the scanner held zero currents"
  fi

  # The next run fails on purpose: it is cancelled as its basic calibration begins.
  cancelled_at "$name.next" 'CalibrateBasic expected'
  if [[ $kind != out ]]; then
    grep -Fq "Backup  : an earlier run on this folder did not end with the scanner settled" "$work/$name.next.out" ||
      fail "$name: the next run did not say that a run never ended: $(head -n 20 "$work/$name.next.out")"
  fi
  same_calibration "$work/full.bin" ||
    fail "$name: after the next run the backup ($(stat -c %s "$backup") bytes) is not the full calibration's ($full bytes)"
  [[ ! -e $backup.unfinished-run ]] || fail "$name: the run that loaded its backup back left the marker"
  if [[ $kind == calibration ]]; then
    [[ $status -eq 143 ]] ||
      fail "$name: the next run did not reach its basic calibration: $(grep -F -e 'ReadBarCode' -e 'Result  :' "$work/$name.next.out")"
    [[ ! -e $kept ]] || fail "$name: the next run left the kept lamp currents in the folder"
  fi

  # What the scanner holds now: a last run's backup of it.
  cancelled_at "$name.probe" 'InitializeScanner expected'
  same_calibration "$work/full.bin" ||
    fail "$name: the scanner's flash ($(stat -c %s "$backup") bytes) is not the full calibration ($full bytes)"
done

stop_scanner
exit $failed
