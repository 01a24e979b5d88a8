#!/usr/bin/env bash
# scripts/listen as a newcomer meets it: a copy of the script in a scratch tree whose setup and
# cmake are stand-ins (the build puts this build's qix where the release build would). Its banner
# says that qix listens on UDP and what a firewall must let in, and the commands it prints run
# as printed, each in a fresh shell: this computer's status and stop (qix is not on PATH here),
# and the second machine's lines (qix installed there, the key file copied), whose qix status
# and qix stop then reach the qix they started. The run line gives the address of the default
# route first, and the others after it. The second machine is this one with a home of its own;
# only the control port and the forward's port of its printed lines are swapped for free ones.
set -euo pipefail
: "${QIX:?QIX names the qix program to run}"
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qix-listen.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- scripts/listen"
  cat "$tmp/listen.out"
  [ -f "$tmp/there.out" ] && { echo "--- the second machine's qix run"; cat "$tmp/there.out"; }
  exit 1
}
free_port() { # for tcp or udp (the word says which the caller binds): a port free in both, from
  # below the system's ephemeral range (a port of that range let go is soon some program's
  # outgoing connection on a busy machine)
  python3 -c 'import random,socket
low=int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(256):
    port=random.randrange(low//2, low)
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            socket.socket(socket.AF_INET, kind).bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port); break'
}
# Waits (at most 60 s) until the file holds the text.
wait_line() {
  timeout 60 bash -c 'until grep -qF -- "$1" "$2" 2>/dev/null; do sleep 0.1; done' _ "$2" "$1" ||
    fail "no line \"$2\""
}

tree=$tmp/tree
mkdir -p "$tree/scripts" "$tmp/bin" "$tmp/here/.config/qix" "$tmp/there" "$tmp/installed"
cp "$src/scripts/listen" "$tree/scripts/listen"
printf '#!/usr/bin/env bash\n' >"$tree/scripts/setup"
cat >"$tmp/bin/cmake" <<EOF
#!/usr/bin/env bash
if [ "\${1-}" = --build ]; then mkdir -p "\$2/client/app" && ln -sf "$QIX" "\$2/client/app/qix"; fi
EOF
# This computer's addresses: an interface's that leads nowhere first (as a second interface of a
# device may), and the one its default route leaves from, which the banner must give first.
printf '#!/bin/sh\n[ "${1-}" = -I ] && echo 10.213.0.1 127.0.0.1 || echo localhost\n' >"$tmp/bin/hostname"
printf '#!/bin/sh\necho "1.1.1.1 via 127.0.0.9 dev lo src 127.0.0.1 uid 0"\n' >"$tmp/bin/ip"
chmod +x "$tmp/bin/cmake" "$tmp/bin/hostname" "$tmp/bin/ip"
ln -s "$QIX" "$tmp/installed/qix"

# This computer: a control address of its own, so that tests side by side do not meet there.
echo "control = 127.0.0.1:$(free_port tcp)" >"$tmp/here/.config/qix/qix.conf"
port=$(free_port udp)
(cd "$tmp" && exec env -u XDG_CONFIG_HOME HOME="$tmp/here" PATH="$tmp/bin:/usr/bin:/bin" \
  QIX_PORT="$port" bash "$tree/scripts/listen" >"$tmp/listen.out" 2>&1) &
listen_pid=$!
pids+=("$listen_pid")
wait_line "$tmp/listen.out" "reach that qix."

grep -qF "qix listens on UDP port $port " "$tmp/listen.out" || fail "the banner does not say UDP"
grep -qF "must let UDP port $port in" "$tmp/listen.out" || fail "the banner does not say what a firewall must let in"
grep -qF "direct: listening on UDP " "$tmp/listen.out" || fail "qix's own start line does not say UDP"

# A fresh shell on each machine: no PATH but the system's (and the installed qix there).
here() { (cd "$tmp" && env -i HOME="$tmp/here" PATH=/usr/bin:/bin bash -c "$1"); }
there() { (cd "$tmp/there" && env -i HOME="$tmp/there" PATH="$tmp/installed:/usr/bin:/bin" bash -c "$1"); }
printed() { # the printed command line of the banner that ends with $1
  grep -E -m1 -- "^  .*$1\$" "$tmp/listen.out" | sed 's/^  //'
}
status_line=$(printed ' status')
stop_line=$(printed ' stop')
[ -n "$status_line" ] && [ -n "$stop_line" ] || fail "no status and stop lines printed"
out=$(here "$status_line" 2>&1) || fail "$status_line: $out"

conf_line=$(grep -m1 -F '  mkdir -p ~/.config/qix' "$tmp/listen.out" | sed 's/^  //') ||
  fail "no configuration line for the second machine"
run_line=$(grep -m1 -F '  qix run --node ' "$tmp/listen.out" | sed 's/^  //') ||
  fail "no run line for the second machine"
[[ $run_line == *'"127.0.0.1:'* ]] || fail "the run line does not give the default route's address first"
grep -qF "this computer's other addresses, where 127.0.0.1 does not reach it: 10.213.0.1)" "$tmp/listen.out" ||
  fail "the banner does not name the other addresses"
cp "$tmp/here/.config/qix/listen.key" "$tmp/there/listen.key"
chmod 600 "$tmp/there/listen.key"
there "${conf_line//:2441/:$(free_port tcp)}" || fail "$conf_line"
run_line=${run_line//-L 8080:/-L $(free_port tcp):}
(there "$run_line" >"$tmp/there.out" 2>&1) &
run_pid=$!
pids+=("$run_pid")
wait_line "$tmp/there.out" "connected ("
wait_line "$tmp/there.out" "control: http://"
out=$(there "qix status" 2>&1) || fail "qix status on the second machine: $out"
out=$(there "qix stop" 2>&1) || fail "qix stop on the second machine: $out"
timeout 30 tail --pid="$run_pid" -f /dev/null || fail "the second machine's qix run still runs"

out=$(here "$stop_line" 2>&1) || fail "$stop_line: $out"
timeout 30 tail --pid="$listen_pid" -f /dev/null || fail "scripts/listen still runs"
echo "ok"
