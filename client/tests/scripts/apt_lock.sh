#!/usr/bin/env bash
# scripts/setup while another package manager holds its lock: a copy of it in a scratch tree, with
# apt-get replaced by a recorder that behaves as apt-get does about its locks (an update never
# waits for the lists' lock; an install waits for the package system's lock as long as its lock
# timeout says), must say that it waits, wait until the lock is let go and then succeed; give up
# with apt-get's own error once its limit has passed; and fail at once, without waiting, on any
# other error.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qix-aptlock.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
tree=$tmp/tree
web=$tree/client/tests/web
mkdir -p "$tree/scripts" "$web/node_modules" "$tmp/bin" "$tmp/deps"
cp "$src/scripts/setup" "$src/scripts/deps.env" "$tree/scripts/"
echo '{}' >"$web/package-lock.json"
cp "$web/package-lock.json" "$web/node_modules/.qix-lock"
touch "$tmp/deps/.complete"

# One package (iperf3) is missing, so that set-up updates the lists and installs it; the sources
# file is written nowhere.
cat >"$tmp/bin/dpkg-query" <<'REC'
#!/usr/bin/env bash
[ "${!#}" = iperf3 ] && exit 1
printf 'install ok installed'
REC
printf '#!/bin/sh\ncat >/dev/null\n' >"$tmp/bin/tee"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/npm"
# $HELD names the lock another package manager holds while it exists ("lists" or "frontend"); each
# call is a line of $LOG; $BROKEN makes every call fail otherwise.
cat >"$tmp/bin/apt-get" <<'REC'
#!/usr/bin/env bash
echo "apt-get $*" >>"$LOG"
timeout=0
for a in "$@"; do case $a in DPkg::Lock::Timeout=*) timeout=${a#*=} ;; esac; done
case " $* " in *" update "*) lock=lists path=/var/lib/apt/lists/lock timeout=0 ;;
  *) lock=frontend path=/var/lib/dpkg/lock-frontend ;; esac
end=$((SECONDS + timeout))
while [ "$(cat "$HELD" 2>/dev/null)" = $lock ]; do
  if [ $SECONDS -ge $end ]; then
    echo "E: Could not get lock $path. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
  sleep 0.1
done
if [ -n "${BROKEN-}" ]; then echo "E: Unable to locate package iperf3" >&2; exit 100; fi
exit 0
REC
chmod +x "$tmp/bin/"*

export LOG=$tmp/log HELD=$tmp/held
fail() { echo "FAIL: $*"; echo "--- output"; cat "$tmp/out"; echo "--- log"; cat "$LOG"; exit 1; }
setup() { # in the background; its output in $tmp/out, its process in $setup_pid
  : >"$LOG"
  # Emptied before the start, so that a wait never reads the output of the set-up before.
  : >"$tmp/out"
  env PATH="$tmp/bin:$PATH" QIX_DEPS_DIR="$tmp/deps" "$@" bash "$tree/scripts/setup" >"$tmp/out" 2>&1 &
  setup_pid=$!
  pids+=("$setup_pid")
}
finish() { # the status of the set-up in the background
  status=0
  wait "$setup_pid" || status=$?
}
# Waits until the set-up's output has the text; false once the set-up ended without it, or after
# 300 s (generous for a loaded machine: it costs nothing when the line comes).
wait_for() {
  local end=$((SECONDS + 300))
  until grep -qF -- "$1" "$tmp/out"; do
    kill -0 "$setup_pid" 2>/dev/null && [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}
said="setup: another package manager holds its lock, waiting up to 120 s for it (Could not get lock"

# Held from before the start, each lock in turn (the update's, then the install's): the set-up
# says it waits, once, and succeeds once the lock is let go.
for lock in lists frontend; do
  echo $lock >"$HELD"
  setup QIX_APT_LOCK_WAIT=120
  wait_for "$said" || { finish; fail "no line about the $lock lock (status $status)"; }
  kill -0 "$setup_pid" 2>/dev/null || { finish; fail "set-up ended with the $lock lock held (status $status)"; }
  rm -f "$HELD"
  finish
  [ "$status" -eq 0 ] || fail "status $status after the $lock lock was let go"
  [ "$(grep -cF "$said" "$tmp/out")" -eq 1 ] || fail "the line about the $lock lock is not said once"
  grep -q "install -y -qq --no-install-recommends iperf3" "$LOG" || fail "nothing installed ($lock)"
done
# The install's later tries wait with apt-get's lock timeout.
grep -qE "apt-get -o DPkg::Lock::Timeout=(1[0-9][0-9]|[1-9][0-9]|[1-9]) install" "$LOG" ||
  fail "the install waits without the lock timeout"

# Never let go: the set-up gives up after its limit, with apt-get's error.
echo frontend >"$HELD"
setup QIX_APT_LOCK_WAIT=1
finish
[ "$status" -ne 0 ] || fail "success with the lock held throughout"
grep -q "E: Could not get lock /var/lib/dpkg/lock-frontend" "$tmp/out" || fail "no error from apt-get"
rm -f "$HELD"

# Any other failure: at once, without a word about locks.
setup BROKEN=1
finish
[ "$status" -ne 0 ] || fail "success from a failing apt-get"
grep -q "Unable to locate package" "$tmp/out" || fail "apt-get's error is lost"
! grep -q "waiting" "$tmp/out" || fail "waits on an error that is no lock"
[ "$(grep -c "apt-get.* update" "$LOG")" -eq 1 ] || fail "tried again on an error that is no lock"
echo "ok"
