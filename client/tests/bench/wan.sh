#!/usr/bin/env bash
# A short run of scripts/bench-wan (one row, one round, a few seconds per mode): the impairing
# box with its bottleneck (and a share of datagrams it reorders, the row's fourth field), both
# qix daemons, -L and -T through it, the VPN beside them and the cleanup all work. It checks that every mode carried something and that nothing was left behind,
# never how fast (a loaded machine decides that). Skips (77) where bench-wan does: without root,
# namespaces, a TUN device, iperf3 or wireguard-go.
# Environment: QIX, USERNAT (the programs), set by the test's definition.
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ROWS=100:20:1:5 MODES="L1 T1" ROUNDS=1 SECONDS_PER_RUN=1 STATS="$out/stats" \
  bash "$src/scripts/bench-wan" >"$out/table" 2>"$out/err" &
pid=$!
wait $pid
rc=$?
cat "$out/table" "$out/err"
[ $rc -eq 77 ] && exit 77
fail() { echo "wan check: $*" >&2; exit 1; }
[ $rc -eq 0 ] || fail "bench-wan exited with $rc"
if ip netns list | grep -q "^qw$pid-"; then
  fail "namespaces left behind: $(ip netns list | grep "^qw$pid-" | tr '\n' ' ')"
fi
[ ! -e "/run/qix-natboxes/qw$pid-" ] || fail "the box's state left behind"
for m in L1 T1; do
  line=$(grep "^wan rate=100 delay_ms=20 loss=1 reorder=5 mode=$m " "$out/table") || fail "no line for mode $m"
  for k in qix_mbps vpn_mbps box_mbps; do
    v=$(sed -n "s/.* $k=\([0-9.]*\) .*/\1/p" <<<"$line")
    awk -v v="$v" 'BEGIN {exit !(v > 0)}' || fail "mode $m: $k is '$v'"
  done
done
if grep -l "Sanitizer" "$out/stats"/*.log; then
  fail "a sanitizer report in the daemons' logs"
fi
echo "wan check: passed"
