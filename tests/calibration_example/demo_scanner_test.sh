#!/usr/bin/env bash
# `scripts/run calibration`'s path on the injectable clock: the demonstration scanner
# (its own waits sped up) and the calibration example's test build (its waits pass at
# once) as a network scanner, the full run answered "n" and the mechanical run "y" (the
# full run's basic calibration takes many minutes under the sanitizers; the whole-run
# tests of the calibration hold the full runs). Checks the transcript's shape
# (a line per task that ran, each result in hex with its text), that the exit status
# follows the printed results, that the result file is what the lines say (python3's
# strict configparser; every section a task of a "Tasks:" line; each task's result), and
# that the scanner ends on SIGTERM and with its parent.
#   demo_scanner_test.sh DEMO_SCANNER INSTANT_EXAMPLE
set -uo pipefail
scanner=$1 instant=$2
source "$(dirname "$0")/test_support.sh"

start_scanner --speed 1000
out=$work/calibration
# Leaks are not looked for in the example here: the library leaves the data-retriever
# thread record of a software scanner's handle behind when the run reopens it, and the
# leak report would replace the exit status this test checks.
answers='n y'
printf '%s\n' $answers | ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" timeout 600 "$instant" --address "$address" --out "$out" \
  >"$work/run.out" 2>"$work/run.err"
status=$?
[[ $status -ne 124 ]] || fail "the runs did not end within 600 s"
stop_scanner

# The transcript, line by line: the countdown's numbers follow the threads' timing.
python3 - "$work/run.out" "$out" "$address" "$status" "$out/calibration_host.log" "$answers" <<'PY' || failed=1
import configparser, re, sys
transcript, out, address, status, host_log = sys.argv[1], sys.argv[2] + '/', sys.argv[3], int(sys.argv[4]), sys.argv[5]
answers = sys.argv[6].split()
lines = open(transcript, encoding='utf-8').read().split('\n')
errors = []
want_head = ['-' * 50, '--- QX SDK: Simple Calibration Example', '-' * 50, 'working_dir : ' + out, '',
             'scanOpenLib.. Done', '', 'scanOpenScanner.. Done']
if lines[:len(want_head)] != want_head:
    errors.append('head: %r' % lines[:len(want_head)])
rest = lines[len(want_head):]
if not rest or not re.fullmatch(r'Scanner : \S.*', rest[0]) or '(?)' in rest[0]:
    errors.append('scanner line: %r' % rest[:1])
if rest[1:2] != ['Address : ' + address]:
    errors.append('address line: %r' % rest[1:2])

# The host log's tasks per run, in the order they started.
runs, tasks = [], None
for line in open(host_log, encoding='ascii'):
    if line.startswith('0 Tasks: '):
        tasks = []
        runs.append(tasks)
    m = re.fullmatch(r'1 (\w+) expected \d+s remain \d+s\n', line)
    if m and tasks is not None:
        tasks.append(m.group(1))
if len(runs) != answers.count('y'):
    errors.append('%d runs in the host log, expected %d' % (len(runs), answers.count('y')))

parser = configparser.ConfigParser(delimiters=('=',), interpolation=None, strict=True)
parser.optionxform = str
try:
    parser.read_file(open(out + 'pelvaneresult.log', encoding='ascii'))
except (OSError, configparser.Error) as e:
    errors.append('configparser cannot read the result file: %s' % e)

code = r'0x[0-9A-F]{8} \S.*'
results = []
i = 2
n = -1
for answer, question, name in zip(answers, ['Normalization', 'Stitch'], ['Calibration', 'MechanicalCalibration']):
    if answer != 'y':
        # A run answered "n": its prompt, and nothing runs.
        block = rest[i:i + 4]
        if block != ['', 'Please load Calibation Sheet into scanner', '', question + " scanner?  enter 'y'to continue..."]:
            errors.append('%s: prompt %r' % (name, block))
        i += 4
        continue
    n += 1
    block = rest[i:i + 5]
    if block != ['', 'Please load Calibation Sheet into scanner', '', question + " scanner?  enter 'y'to continue...",
                 block[4] if len(block) > 4 else None] or not re.fullmatch(re.escape(name) + r'\.\.( \d+)* 0 Done', block[4] or ''):
        errors.append('%s: prompt and countdown %r' % (name, block))
    i += 5
    ran = runs[n] if n < len(runs) else []
    for t, task in enumerate(ran):
        line = rest[i] if i < len(rest) else ''
        i += 1
        m = re.fullmatch(r'  (\w+): (ok( - \S.*)?|%s)' % code, line)
        if not m or m.group(1) != task:
            errors.append('%s: task line %r, expected one for %s' % (name, line, task))
            continue
        # The alignment task says what it measured.
        if task == 'CalibrateAlignment' and m.group(2).startswith('ok') and 'stitch corrections' not in line:
            errors.append('%s: %s printed no measured values: %r' % (name, task, line))
        # Every task that ran before the last one succeeded.
        if t + 1 < len(ran) and not m.group(2).startswith('ok'):
            errors.append('%s: %s failed but the run went on' % (name, task))
        # Both runs write the one result file: a task of the second run overwrites the
        # first run's section of the same name.
        last_writer = n == len(runs) - 1 or task not in (runs[n + 1] if len(runs) > n + 1 else [])
        if last_writer and parser.has_section(task) and not m.group(2).startswith('ok'):
            written = parser.get(task, 'OrmResult', fallback='')
            if written.upper().replace('0X', '0x') != m.group(2).split()[0]:
                errors.append('%s: %s printed %s, the result file holds %s' % (name, task, m.group(2).split()[0], written))
    line = rest[i] if i < len(rest) else ''
    i += 1
    m = re.fullmatch(r'Result  : (0 \(success\)|%s)' % code, line)
    if not m:
        errors.append('%s: result line %r' % (name, line))
    results.append(line)
    if ran and ran[:2] != ['BackupCalibration', 'InitializeScanner']:
        errors.append('%s: ran %r' % (name, ran))
    # The scanner was reached and rebooted: the initialisation passed.
    if len(ran) < 3:
        errors.append('%s: the run ended in %s' % (name, ran[-1] if ran else 'nothing'))

tail = rest[i:]
want_tail = ['', 'Close.. Done', 'Files   : ' + out, 'Result file: ' + out + 'pelvaneresult.log',
             'Logs    : %spelvane.log, %scalibration_host.log, %sLOGKestrel.log' % (out, out, out), '']
if tail != want_tail:
    errors.append('tail: %r' % tail)
# 0 when both succeeded, else the last failed run's low byte (1 where that is 0).
want = 0
for r in results:
    m = re.match(r'Result  : 0x([0-9A-F]{8}) ', r)
    if m:
        want = int(m.group(1), 16) & 0xFF or 1
if status != want:
    errors.append('exit status %d for the results %r, expected %d' % (status, results, want))
for e in errors:
    print('FAIL transcript:', e)
if errors:
    print(open(transcript, encoding='utf-8').read())
sys.exit(1 if errors else 0)
PY

# The scanner ends with the process that started it. That process ends once the scanner
# serves (its address printed): ended sooner, on a slow machine, it would be gone before
# the scanner began, which is the next case.
bash -c '"$1" >"$2" 2>/dev/null &
  for _ in $(seq 1200); do [[ -s $2 ]] && break; sleep 0.05; done
  echo $! >"$3"' _ "$scanner" "$work/orphan.out" "$work/orphan.pid"
orphan=$(cat "$work/orphan.pid")
if ! ended "$orphan" 30; then
  fail "the scanner outlived its parent by 30 s"
  kill "$orphan"
fi
grep -Eq '^127\.0\.0\.1:[0-9]+$' "$work/orphan.out" || fail "the orphaned scanner never started"

# A scanner whose parent has already ended when it starts does not serve: the parent
# below ends at once and the scanner is started only once it is gone, so it begins as
# init's (or a sub-reaper's) child; named by --parent or, without it, adopted by init.
for parent_arg in '--parent $$' ''; do
  rm -f "$work/late.out" "$work/late.err"
  bash -c '( while kill -0 $$ 2>/dev/null; do sleep 0.05; done
    exec "$1" '"$parent_arg"' >"$2" 2>"$3" ) & echo $! >"$4"' _ \
    "$scanner" "$work/late.out" "$work/late.err" "$work/late.pid"
  late=$(cat "$work/late.pid")
  if ! ended "$late" 30; then
    fail "a scanner started after its parent ended (${parent_arg:-no --parent}) still serves after 30 s"
    kill "$late"
  fi
  grep -Fq 'the process that started it has already ended' "$work/late.err" ||
    fail "a scanner started after its parent ended (${parent_arg:-no --parent}) said $(cat "$work/late.err")"
  [[ ! -s $work/late.out ]] || fail "a scanner started after its parent ended printed $(cat "$work/late.out")"
done

# Its command line.
"$scanner" --family 9999 >/dev/null 2>"$work/err"
[[ $? -eq 2 ]] && grep -Fq 'family "9999" is not modelled; choose one of' "$work/err" ||
  fail "--family 9999: $(cat "$work/err")"
exit $failed
