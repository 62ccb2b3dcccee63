#!/bin/sh
# The thread-start check fails a test that starts a thread from an unlisted file, and a
# suite whose set-up does, each with the file named, and passes a test that starts none.
# Usage: thread_start_check_test.sh PROGRAM
set -u
out=$("$1" --gtest_brief=0 2>&1)
status=$?
fail() { printf '%s\n--- output of %s:\n%s\n' "$1" "$2" "$out"; exit 1; }
[ "$status" -ne 0 ] || fail "the program passed although its tests started threads" "$1"
listed_hint="is not in QX_THREADED_TEST_FILES"
file=tests/thread_starts/unlisted_threads.cpp
echo "$out" | grep -qF "UnlistedThreads.StartsAThread started a thread, but $file $listed_hint" ||
  fail "the test that started a thread was not failed with its file named" "$1"
echo "$out" | grep -qF "The suite set-up or tear-down of SuiteSetUpStartsAThread started a thread, but $file $listed_hint" ||
  fail "the suite whose set-up started a thread was not failed with its file named" "$1"
echo "$out" | grep -qF "[       OK ] UnlistedThreads.StartsNone" ||
  fail "the test that started no thread did not pass" "$1"
exit 0
