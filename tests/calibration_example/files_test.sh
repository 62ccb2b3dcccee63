#!/usr/bin/env bash
# The calibration example's files under faults. Its host log is opened as the library
# opens its logs: a link planted at its name is not followed (its target stays as it
# was), a pipe there is refused at once, and a second example on the same result folder
# is refused before it touches the first one's host log. A run whose result file cannot
# be written (a pipe at its name) names the file with the system's reason, shows no
# values from the file, says that the scanner itself was calibrated and exits non-zero.
# An earlier start's result file is kept apart, and a run shows only its own values.
#   files_test.sh EXAMPLE DEMO_SCANNER INSTANT_EXAMPLE
set -uo pipefail
example=$1 scanner=$2 instant=$3
source "$(dirname "$0")/test_support.sh"

# refused NAME TEXT ARGS...: exit status 2 within 10 s, TEXT on standard error and
# nothing on standard output.
refused() {
  local name=$1 text=$2
  shift 2
  timeout 10 "$example" "$@" </dev/null >"$work/out" 2>"$work/err"
  local status=$?
  [[ $status -eq 2 ]] || fail "$name: exit status $status, expected 2"
  grep -Fq -- "$text" "$work/err" || fail "$name: standard error lacks \"$text\": $(cat "$work/err")"
  [[ ! -s $work/out ]] || fail "$name: something was printed on standard output: $(head -n 3 "$work/out")"
}

# A link at the host log's name: refused, and the file it points to is untouched.
mkdir -p "$work/link"
printf 'keep me\n' >"$work/target"
ln -s "$work/target" "$work/link/calibration_host.log"
refused link "cannot write the host log $work/link/calibration_host.log: a link, a pipe or something else than a file" \
  --simulated --out "$work/link"
[[ $(cat "$work/target") == 'keep me' ]] || fail "link: the link's target was changed: $(head -c 80 "$work/target" | od -c | head -n 2)"

# A hard link at the host log's name (a second name of a file elsewhere): refused like a
# symbolic link, and the file is untouched.
mkdir -p "$work/hardlink"
printf 'keep me\n' >"$work/victim"
ln "$work/victim" "$work/hardlink/calibration_host.log"
refused "hard link" "cannot write the host log $work/hardlink/calibration_host.log: a link, a pipe or something else than a file" \
  --simulated --out "$work/hardlink"
[[ $(cat "$work/victim") == 'keep me' ]] || fail "hard link: the file behind it was changed: $(head -c 80 "$work/victim" | od -c | head -n 2)"

# An earlier result file that cannot be kept apart (a folder with files in it at the old
# file's name): refused before anything runs, the earlier file as it was.
mkdir -p "$work/stuck/pelvaneresult.old.log/inside"
printf '[ReadBarCode]\nOrmResult = 0\n' >"$work/stuck/pelvaneresult.log"
refused "stuck result file" "cannot keep the earlier result file $work/stuck/pelvaneresult.log apart as pelvaneresult.old.log" \
  --simulated --out "$work/stuck"
[[ $(cat "$work/stuck/pelvaneresult.log") == $'[ReadBarCode]\nOrmResult = 0' ]] || fail "stuck result file: it was changed"

# A pipe at the host log's name: refused at once, nobody reading it.
mkdir -p "$work/pipe"
mkfifo "$work/pipe/calibration_host.log"
refused pipe "cannot write the host log $work/pipe/calibration_host.log: a link, a pipe or something else than a file" \
  --simulated --out "$work/pipe"

# A second example on a result folder in use: refused before it touches the first one's
# host log. The first waits at its first question, its standard input held open.
mkdir -p "$work/busy"
mkfifo "$work/answers"
"$example" --simulated --out "$work/busy" <"$work/answers" >"$work/first.out" 2>"$work/first.err" &
pid=$!
exec 3>"$work/answers"
for _ in $(seq 200); do
  grep -Fq "Normalization scanner?" "$work/first.out" 2>/dev/null && break
  sleep 0.05
done
grep -Fq "Normalization scanner?" "$work/first.out" || fail "busy: the first example never asked: $(cat "$work/first.out" "$work/first.err")"
printf 'a line of the first example\n' >>"$work/busy/calibration_host.log"
before=$(cat "$work/busy/calibration_host.log")
refused busy "cannot use the result folder $work/busy/: another calibration_example is using it" \
  --simulated --out "$work/busy"
[[ $(cat "$work/busy/calibration_host.log") == "$before" ]] || fail "busy: the second example changed the first one's host log"
printf 'n\nn\n' >&3
exec 3>&-
ended "$pid" 30 || fail "busy: the first example did not end after its answers"
wait "$pid"
status=$?
pid=
[[ $status -eq 0 ]] || fail "busy: the first example ended with $status: $(cat "$work/first.err")"

# A run whose result file cannot be written: the demonstration scanner's mechanical run
# with a pipe at the result file's name, on the instant clock.
start_scanner --speed 1000
out=$work/unwritten
mkdir -p "$out"
mkfifo "$out/pelvaneresult.log"
printf 'n\ny\n' | ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 600 "$instant" --address "$address" --out "$out" \
  >"$work/run.out" 2>"$work/run.err"
status=$?

# An earlier start's result file in the folder (another family's alignment with its
# fourth and fifth cameras, a task this run does not have): kept apart whole as
# pelvaneresult.old.log, and the mechanical run on the same scanner shows and writes only
# its own values.
seeded=$work/seeded
mkdir -p "$seeded"
printf '%s\n' '[CalibrateAlignment]' 'OrmResult = 0' '1200DPI_StitchingCorrection_CD = 99.5' \
  '1200DPI_StitchingCorrection_DE = 99.5' 'CameraCount = 5' '[SetColorMatrices]' 'OrmResult = 0' >"$seeded/pelvaneresult.log"
cp "$seeded/pelvaneresult.log" "$work/seed"
printf 'n\ny\n' | ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 600 "$instant" --address "$address" --out "$seeded" \
  >"$work/seeded.out" 2>"$work/seeded.err"
seeded_status=$?
stop_scanner
[[ $seeded_status -eq 0 ]] || fail "seeded: exit status $seeded_status: $(tail -n 5 "$work/seeded.out") $(cat "$work/seeded.err")"
grep -Eq '^  CalibrateAlignment: ok - stitch corrections ' "$work/seeded.out" ||
  fail "seeded: no alignment values shown: $(cat "$work/seeded.out")"
if grep -E '^  \w+: ' "$work/seeded.out" | grep -F -e 99.5 -e '5 cameras'; then
  fail "seeded: a value of the earlier result file is shown as this run's"
fi
cmp -s "$work/seed" "$seeded/pelvaneresult.old.log" || fail "seeded: the earlier result file was not kept apart whole"
if grep -F -e 99.5 -e SetColorMatrices "$seeded/pelvaneresult.log"; then
  fail "seeded: the result file holds the earlier start's values"
fi

[[ $status -ne 124 ]] || fail "unwritten: the run did not end within 600 s"
[[ $status -eq 14 ]] || fail "unwritten: exit status $status, expected 14 (0x8433000E): $(tail -n 5 "$work/run.out") $(cat "$work/run.err")"
grep -Fxq "Not written: $out/pelvaneresult.log: a pipe, a device or a folder is at that name, not a file" "$work/run.out" ||
  fail "unwritten: the result file is not named with its reason: $(cat "$work/run.out")"
grep -Fxq "The scanner was calibrated, but the files above were not written: no values are shown." "$work/run.out" ||
  fail "unwritten: no word on the calibration itself: $(cat "$work/run.out")"
grep -Fxq "Result  : 0x8433000E An operating system error was detected" "$work/run.out" ||
  fail "unwritten: the result line: $(grep -F 'Result  :' "$work/run.out")"
# Every task line is ok without values: nothing was read from the file.
if grep -E '^  \w+: ' "$work/run.out" | grep -v -E '^  \w+: ok$'; then
  fail "unwritten: a task line shows more than ok"
fi
[[ -p $out/pelvaneresult.log ]] || fail "unwritten: the pipe at the result file's name was replaced"

exit $failed
