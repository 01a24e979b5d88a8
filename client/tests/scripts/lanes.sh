#!/usr/bin/env bash
# scripts/test runs every lane to its end and sums them up: a copy of it in a scratch tree, with
# cmake and ctest replaced by recorders that fail where asked, must run the ThreadSanitizer, fuzz,
# plain and install lanes after a failing first lane, name the failed lanes in its last line and
# exit 1; and exit 0 when all pass. The plain lane runs `ctest --test-dir build` as the README
# prints it, the install lane `cmake --install build-release --prefix /usr/local` into a DESTDIR.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qix-lanes.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/client/fuzz" "$tree/client/tests/runtime" "$tmp/bin"
cp "$src/scripts/test" "$tree/scripts/test"
printf '#!/usr/bin/env bash\necho /nowhere\n' >"$tree/scripts/setup"
touch "$tree/client/fuzz/fuzz_one.cpp" "$tree/client/tests/runtime/one_test.cpp"

# The recorders: each call is a line of the log; a call whose arguments match $FAIL_MATCH fails.
cat >"$tmp/bin/cmake" <<'REC'
#!/usr/bin/env bash
echo "cmake $* ${DESTDIR:+DESTDIR}" >>"$LOG"
if [ "${1-}" = --install ] && [ -n "${DESTDIR-}" ]; then
  mkdir -p "$DESTDIR/usr/local/bin" "$DESTDIR/usr/local/share/doc/qix"
  printf '#!/bin/sh\nexit 0\n' >"$DESTDIR/usr/local/bin/qix"
  chmod +x "$DESTDIR/usr/local/bin/qix"
  touch "$DESTDIR/usr/local/share/doc/qix/usage.md"
fi
case " $* " in *"$FAIL_MATCH"*) exit 8 ;; esac
REC
# A failing ctest leaves its failed tests' list where ctest writes it.
cat >"$tmp/bin/ctest" <<'REC'
#!/usr/bin/env bash
echo "ctest $*" >>"$LOG"
case " $* " in *"$FAIL_MATCH"*)
  mkdir -p "$2/Testing/Temporary"
  printf '12:e2e.Some.Test\n40:call.Other.Test\n' >"$2/Testing/Temporary/LastTestsFailed.log"
  {
    printf '12/40 Testing: e2e.Some.Test\n12/40 Test: e2e.Some.Test\nOutput:\n-----\n'
    printf 'line %d of e2e.Some.Test\n' $(seq 1 40)
    printf '<end of output>\nTest Failed.\n'
    printf '13/40 Testing: e2e.Some.TestTwo\nOutput:\n-----\nnot this test\n<end of output>\n'
    printf '40/40 Testing: call.Other.Test\nOutput:\n-----\n'
    printf 'before %d\n' $(seq 1 5)
    printf 'x_test.cpp:9: Failure\nwhy call.Other.Test failed\n'
    printf 'after %d\n' $(seq 1 40)
    printf '<end of output>\n'
  } >"$2/Testing/Temporary/LastTest.log"
  exit 8 ;;
esac
REC
chmod +x "$tmp/bin/cmake" "$tmp/bin/ctest"

run() { # FAIL_MATCH: prints the script's output; its status in $status
  export LOG=$tmp/log FAIL_MATCH=$1
  : >"$LOG"
  status=0
  out=$(env -u QIX_TSAN_LABELS -u QIX_TEST_BUILD -u QIX_PLAIN_BUILD PATH="$tmp/bin:$PATH" \
    QIX_JOBS=2 bash "$tree/scripts/test" 2>&1) || status=$?
}
fail() { echo "FAIL: $*"; echo "--- output"; echo "$out"; echo "--- log"; cat "$LOG"; exit 1; }
expect_log() { grep -qF -- "$1" "$LOG" || fail "no call: $1"; }

# The first lane's tests fail: the other lanes still run.
run "--test-dir build-test "
[ "$status" -eq 1 ] || fail "exit $status after a failing lane"
expect_log "ctest --test-dir build-tsan"
expect_log "ctest --test-dir build-fuzz"
expect_log "ctest --test-dir build"$'\n'
grep -qx "ctest --test-dir build" "$LOG" || fail "the plain lane's ctest is not the README's"
expect_log "cmake --build build-release -j 2 --target qix"
expect_log "cmake --install build-release --prefix /usr/local DESTDIR"
last=$(printf '%s\n' "$out" | tail -n 1)
[[ $last == *"1 lane(s) failed: sanitize"* ]] || fail "summary: $last"
# The failed tests are named near the end, whatever the lane printed before.
printf '%s\n' "$out" | tail -n 2 | head -n 1 |
  grep -qx "scripts/test: failed tests of lane sanitize: e2e.Some.Test call.Other.Test" ||
  fail "the failed tests are not named at the end"

# Above them, what each failed test printed (30 lines: from its first failure, or its last),
# and nothing of another test.
tail_out=$(printf '%s\n' "$out" | tail -n 70)
grep -qx "scripts/test: what e2e.Some.Test printed (lane sanitize):" <<<"$tail_out" ||
  fail "no output of a failed test at the end"
grep -qx "line 40 of e2e.Some.Test" <<<"$tail_out" && grep -qx "line 11 of e2e.Some.Test" <<<"$tail_out" ||
  fail "the failed test's last lines are not shown"
grep -qx "line 10 of e2e.Some.Test" <<<"$tail_out" && fail "more than 30 lines of a test"
grep -qx "why call.Other.Test failed" <<<"$tail_out" && grep -qx "after 28" <<<"$tail_out" ||
  fail "the second failed test's failure"
grep -qx "before 5" <<<"$tail_out" && fail "lines before the failure"
grep -qx "after 29" <<<"$tail_out" && fail "more than 30 lines from the failure"
grep -q "not this test" <<<"$tail_out" && fail "the output of a test that passed"

# Two lanes in the middle fail: both are named, the last lanes still run.
run "build-fuzz"
[ "$status" -eq 1 ] || fail "exit $status"
expect_log "cmake --install build-release"
last=$(printf '%s\n' "$out" | tail -n 1)
[[ $last == *"1 lane(s) failed: fuzz"* ]] || fail "summary: $last"
# A list a former run left in another lane's folder is not taken for this run's.
printf '%s\n' "$out" | grep -q "failed tests of lane sanitize" && fail "an old list was named"

# Everything passes.
run "no such argument"
[ "$status" -eq 0 ] || fail "exit $status with every lane passing"
last=$(printf '%s\n' "$out" | tail -n 1)
[[ $last == *"all lanes passed: sanitize tsan fuzz plain install"* ]] || fail "summary: $last"
echo "ok"
