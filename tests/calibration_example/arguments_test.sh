#!/usr/bin/env bash
# The calibration example's command line: --help prints the usage; every bad argument
# is refused on standard error with a message that says what to do, a non-zero exit
# status, and nothing on standard output (no library call, no scanner opened). Cases
# that name a scanner's address point at a listener that counts the connections made
# to it: a refusal makes none.
#   arguments_test.sh EXAMPLE
set -uo pipefail
example=$1
source "$(dirname "$0")/test_support.sh"

# A port that takes connections and writes one line for each; nothing is answered.
python3 -u - "$work/connections" >"$work/port" <<'PY' &
import socket, sys
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
print(server.getsockname()[1])
with open(sys.argv[1], 'w') as log:
    while True:
        connection, _ = server.accept()
        log.write('connection\n'); log.flush()
        connection.close()
PY
pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(cat "$work/port")
# A port nothing listens on: taken and given back.
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
touch "$work/file"
mkdir -p "$work/locked" && chmod 500 "$work/locked"

# check NAME STATUS TEXT ARGS...: exit status, a line of standard error holding TEXT,
# and no standard output.
check() {
  local name=$1 expected=$2 text=$3
  shift 3
  "$example" "$@" </dev/null >"$work/out" 2>"$work/err"
  local status=$?
  [[ $status -eq $expected ]] || fail "$name: exit status $status, expected $expected"
  grep -Fq -- "$text" "$work/err" || fail "$name: standard error lacks \"$text\": $(cat "$work/err")"
  [[ ! -s $work/out ]] || fail "$name: something was printed on standard output: $(head -n 3 "$work/out")"
}

check family_not_a_number 2 '--family takes a family number such as 28, not "abc"' --simulated --family abc
check family_unknown 2 'family 9999 is not simulated; choose one of 1-18, 23-30, 33-35, 37, 38' --simulated --family 9999
check family_without_simulated 2 '--family goes with --simulated' --family 28
check unknown_option 2 'unknown option "--bogus"; see calibration_example --help' --simulated --bogus
check family_without_value 2 '--family needs a value' --simulated --family
check out_without_value 2 '--out needs a value' --simulated --out
check address_without_value 2 '--address needs a value' --address
check out_empty 2 '--out needs a folder name' --simulated --out ''
check id_with_simulated 2 'a scanner id goes without --simulated and --address, not "SCANNER1"' --simulated SCANNER1
check two_ids 2 'one scanner id at most, not also "B"' A B
check address_not_ipv4 2 '--address takes an IPv4 address' --address scanner.local
check address_port_out_of_range 2 'not "127.0.0.1:65535"' --address 127.0.0.1:65535
check address_and_simulated 2 '--simulated and --address exclude each other' --simulated --address "127.0.0.1:$port"
check out_not_a_folder 2 "cannot write the result folder $work/file/: Not a directory" --address "127.0.0.1:$port" --out "$work/file"
check out_missing_parent 2 "cannot write the result folder $work/none/out/: No such file or directory" \
  --address "127.0.0.1:$port" --out "$work/none/out"
# Root writes anywhere: the read-only folder refuses only other users.
if [[ $(id -u) -ne 0 ]]; then
  check out_read_only 2 "cannot write the result folder $work/locked/: Permission denied" \
    --address "127.0.0.1:$port" --out "$work/locked"
fi
check nothing_answers 2 "nothing answers on 127.0.0.1:$closed (Connection refused); start the scanner" \
  --address "127.0.0.1:$closed" --out "$work/results"
[[ ! -e $work/results ]] || fail "nothing_answers: the result folder it made was left"
mkdir "$work/kept"
check nothing_answers_kept 2 "nothing answers on 127.0.0.1:$closed" --address "127.0.0.1:$closed" --out "$work/kept"
[[ -d $work/kept ]] || fail "nothing_answers_kept: a folder that was there before was taken away"
[[ ! -s $work/connections ]] || fail "a refused command line connected to the scanner's port"

# --help: the usage on standard output, exit status 0, nothing else done.
"$example" --help >"$work/out" 2>"$work/err"
status=$?
[[ $status -eq 0 ]] || fail "help: exit status $status, expected 0"
grep -q '^usage: calibration_example \[SCANNER-ID\]$' "$work/out" || fail "help: no usage: $(cat "$work/out")"
grep -q -- '--address IP\[:PORT\]' "$work/out" || fail "help: the usage lacks --address"
[[ ! -s $work/err ]] || fail "help: something on standard error: $(cat "$work/err")"
exit $failed
