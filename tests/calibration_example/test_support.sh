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
