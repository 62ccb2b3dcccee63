# Sourced by the calibration example's shell tests: a work folder removed at the end
# together with the process in $pid (a background program the test started), `fail`
# that marks the test failed, and a runtime folder of the test's own, as the library
# locks the scanners' special flash for the user across processes there and other
# tests' scanners must not wait on this test's.
work=$(mktemp -d)
pid=
failed=0
trap '[[ -n $pid ]] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; failed=1; }
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

# ended PID SECONDS: whether the process has ended within the seconds (polled every 50 ms).
ended() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The demonstration scanner of the tests that have one ($scanner: its program).
# start_scanner ARGS...: the scanner in the background, its address into $address.
start_scanner() {
  "$scanner" "$@" >"$work/scanner.out" 2>"$work/scanner.err" &
  pid=$!
  local i
  for i in $(seq 200); do
    [[ $(wc -l <"$work/scanner.out") -ge 2 ]] && break
    sleep 0.05
  done
  address=$(sed -n 1p "$work/scanner.out")
  [[ $address =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "the scanner printed no address: $(cat "$work/scanner.out" "$work/scanner.err")"
}

stop_scanner() {
  kill -TERM "$pid"
  ended "$pid" 5 || fail "the scanner did not end within 5 s of SIGTERM"
  wait "$pid"
  local status=$?
  [[ $status -eq 0 ]] || fail "the scanner ended with $status after SIGTERM: $(cat "$work/scanner.err")"
  pid=
}
