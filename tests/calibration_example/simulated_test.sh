#!/usr/bin/env bash
# The calibration example's simulated form, as `scripts/run calibration` runs it, with
# both runs answered "y":
# - the installed program (system clock) opens and closes the simulated scanner;
# - its test build, whose waits pass at once, runs the full and the mechanical run on
#   it in seconds: the transcript and the host log (task lines and recovery) equal their
#   golden files, the exit status is the last failed run's low byte, python3's configparser
#   reads the result file (every section a task of a "Tasks:" line, the failed task's
#   section carrying the printed result) and the padded keys are there as written.
#   simulated_test.sh EXAMPLE INSTANT_EXAMPLE TRANSCRIPT_FOLDER
set -uo pipefail
example=$1 instant=$2 golden=$3
home=$(getent passwd "$(id -u)" | cut -d: -f6)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL $*"; failed=1; }

# Transcript NAME against its golden file, the home and result folders written as
# HOME and OUT, the countdown's seconds (they follow the threads' timing) as "...".
compare() {
  local name=$1 out=$2
  sed -E "s|$home|HOME|g; s|$out/|OUT/|g; s/^((Mechanical)?Calibration\.\.)( -?[0-9]+)* Done$/\1 ... Done/" \
    "$work/$name.out" >"$work/$name.txt"
  diff -u "$golden/$name.txt" "$work/$name.txt" || fail "$name: transcript differs"
}

# The installed program: no run asked for, so nothing waits on its clock.
out=$work/plain
printf 'n\nn\n' | timeout 60 "$example" --simulated --out "$out" >"$work/simulated_no_runs.out" 2>&1
status=$?
[[ $status -eq 0 ]] || fail "simulated_no_runs: exit status $status, expected 0 (124: no end within 60 s)"
compare simulated_no_runs "$out"

out=$work/calibration
printf 'y\ny\n' | timeout 120 "$instant" --simulated --out "$out" >"$work/simulated.out" 2>"$work/simulated.err"
status=$?
[[ $status -ne 124 ]] || fail "simulated: the session on the instant clock did not end within 120 s"
compare simulated "$out"
# A failed run's code is printed in hex with its text; the last one's low byte is the
# exit status.
printed=$(grep '^Result  : ' "$work/simulated.out" | tail -n 1 | awk '{print $3}')
if [[ ! $printed =~ ^0x[0-9A-F]{8}$ || $status -ne $((printed & 255)) ]]; then
  fail "simulated: exit status $status and printed result '$printed', expected a failure in hex and its low byte"
fi

# The host log without the measured durations.
grep -v ' actual [0-9]*ms$' "$out/calibration_host.log" >"$work/simulated_host_log.txt"
diff -u "$golden/simulated_host_log.txt" "$work/simulated_host_log.txt" || fail "simulated: host log differs"

# configparser reads the file strictly: a key or section twice fails the read.
python3 - "$out/pelvaneresult.log" "$out/calibration_host.log" "${printed:-0x0}" <<'PY' || failed=1
import configparser, re, sys
result_file, host_log, printed = sys.argv[1], sys.argv[2], int(sys.argv[3], 16)
listed, ran = set(), []
for line in open(host_log, encoding='ascii'):
    line = line.rstrip('\n')
    if line.startswith('0 Tasks: '):
        listed.update(t for t in line[len('0 Tasks: '):].split(', ') if t.strip())
    m = re.fullmatch(r'1 (\w+) actual \d+ms', line)
    if m:
        ran.append(m.group(1))
parser = configparser.ConfigParser(delimiters=('=',), interpolation=None, strict=True)
parser.optionxform = str
try:
    with open(result_file, encoding='ascii') as f:
        parser.read_file(f)
except (OSError, configparser.Error) as e:
    sys.exit('FAIL simulated: configparser cannot read the result file: %s' % e)
errors = ['section [%s] is no task of a "Tasks:" line' % s for s in parser.sections() if s not in listed]
if not ran:
    errors.append('no task ran')
else:
    code = '0x%08x' % (printed & 0xFFFFFFFF)
    got = parser.get(ran[-1], 'OrmResult', fallback=None)
    if got != code:
        errors.append('[%s] OrmResult is %s, the printed result %s' % (ran[-1], got, code))
for e in errors:
    print('FAIL simulated:', e)
sys.exit(1 if errors else 0)
PY

# The keys keep their blanks as readers of the file expect.
for key in 'OrmResult     = ' 'ErrorMessage  = ' 'TimeInSeconds = ' 'Serial          = ' \
           'FirmwareRelease = ' 'MACAddress      = '; do
  grep -Fq -- "$key" "$out/pelvaneresult.log" || fail "simulated: no \"$key\" in the result file"
done
# The calibration log is kept beside it and says where the initialisation waited.
grep -Fq 'CTaskInitializeScanner::WaitForScannerStatusChange' "$out/pelvane.log" ||
  fail "simulated: the calibration log does not show the wait for a change of mode"
[[ $failed -ne 0 ]] && { echo "--- result file:"; cat "$out/pelvaneresult.log"; }
exit $failed
