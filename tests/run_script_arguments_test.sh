#!/usr/bin/env bash
# `scripts/run calibration`'s arguments are checked before anything is installed or
# built: a copy of the script runs beside a stand-in `scripts/setup` that leaves a mark
# (the build's first step). A refusal exits 2, says what was wrong and shows the usage,
# with no mark; --help prints the usage on standard output and exits 0; a good form gets
# as far as the setup.
#   run_script_arguments_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$source_dir/scripts/run" "$work/scripts/run"
cat >"$work/scripts/setup" <<'SH'
#!/usr/bin/env bash
touch "$(dirname "$0")/../setup-ran"
exit 1
SH
chmod +x "$work/scripts/setup"
failed=0
fail() { echo "FAIL $*"; failed=1; }

# arguments | status | a text standard error holds ("" for none expected)
cases=(
  '--help|0|'
  '-h|0|'
  '--bogus|2|unknown argument "--bogus"'
  '--family|2|--family needs a family number'
  '--family abc|2|--family takes a family number, not "abc"'
  '--family -3|2|--family takes a family number, not "-3"'
  '--family 12 --family 28|2|--family is given twice'
  '--family 12 --speed 5|2|unknown argument "--speed"'
)
for row in "${cases[@]}"; do
  IFS='|' read -r args want text <<<"$row"
  rm -f "$work/setup-ran"
  # shellcheck disable=SC2086
  "$work/scripts/run" calibration $args >"$work/out" 2>"$work/err"
  status=$?
  [[ $status -eq $want ]] || fail "calibration $args: exit status $status, expected $want: $(cat "$work/err")"
  [[ ! -e $work/setup-ran ]] || fail "calibration $args: the build's setup ran before the arguments were checked"
  if [[ $want -eq 0 ]]; then
    grep -q '^usage: scripts/run calibration \[--family N\]$' "$work/out" || fail "calibration $args: no usage on standard output"
    [[ ! -s $work/err ]] || fail "calibration $args: standard error holds $(cat "$work/err")"
  else
    grep -Fq "scripts/run calibration: $text" "$work/err" || fail "calibration $args: standard error lacks \"$text\": $(cat "$work/err")"
    grep -q '^usage: scripts/run calibration' "$work/err" || fail "calibration $args: no usage on standard error"
    [[ ! -s $work/out ]] || fail "calibration $args: standard output holds $(cat "$work/out")"
  fi
done

# Good forms, --simulated anywhere among them, go on to the build.
for args in '' '--family 12' '--simulated' '--family 28 --simulated' '--simulated --family 28'; do
  rm -f "$work/setup-ran"
  # shellcheck disable=SC2086
  "$work/scripts/run" calibration $args >"$work/out" 2>"$work/err"
  [[ -e $work/setup-ran ]] || fail "calibration $args: refused: $(cat "$work/err")"
done
# The simulated form answers "y" to both runs, as the demonstration scanner's form does
# (run by hand the example takes the end of input as "n"): the build's steps stand in,
# and the installed example is one that keeps its arguments and what it read.
sim=$work/sim
mkdir -p "$sim/scripts" "$sim/tests" "$sim/bin" "$sim/build/install/lib" "$sim/build/install/bin"
cp "$source_dir/scripts/run" "$sim/scripts/run"
printf '#!/usr/bin/env bash\nexit 0\n' >"$sim/scripts/setup"
printf '#!/usr/bin/env bash\nexit 0\n' >"$sim/bin/cmake"
printf '#!/usr/bin/env bash\necho "0000000000001000 T scanOpenLib"\n' >"$sim/bin/nm"
printf '#!/usr/bin/env bash\nexit 0\n' >"$sim/tests/exported_symbols_test.sh"
touch "$sim/build/install/lib/libqx_sdk.so.1.0"
mkdir -p "$sim/build/install/include/qx_sdk"
cat >"$sim/build/install/bin/calibration_example" <<'SH'
#!/usr/bin/env bash
echo "$*" >"$(dirname "$0")/../../../example-args"
cat >"$(dirname "$0")/../../../example-input"
exit 7
SH
chmod +x "$sim/scripts/setup" "$sim/bin/cmake" "$sim/bin/nm" "$sim/tests/exported_symbols_test.sh" \
  "$sim/build/install/bin/calibration_example"
PATH="$sim/bin:$PATH" "$sim/scripts/run" calibration --simulated --family 28 </dev/null >"$work/out" 2>"$work/err"
status=$?
[[ $status -eq 7 ]] || fail "calibration --simulated: exit status $status, not the example's 7: $(cat "$work/err")"
[[ $(cat "$sim/example-input" 2>/dev/null) == $'y\ny' ]] ||
  fail "calibration --simulated: the example was answered \"$(cat "$sim/example-input" 2>/dev/null)\", not y and y"
[[ $(cat "$sim/example-args" 2>/dev/null) == "--simulated --out $sim/build/calibration --family 28" ]] ||
  fail "calibration --simulated: the example's arguments: $(cat "$sim/example-args" 2>/dev/null)"
exit $failed
