#!/usr/bin/env bash
# Devices behind NAT boxes of every kind, on one small internet with the probe servers.
#
#        ${P}dev<k>                ${P}nat<k>                         ${P}inet
#   +---------------+      +-----------------------+       +-------------------------------+
#   | eth0          |      | lan          wan      |       | n<k>                          |
#   | 10.<k>.0.2/24 +------+ 10.<k>.0.1   198.18.<k>.2 +---+ 198.18.<k>.1/24               |
#   | default via   | veth |  NAT of kind <k>      | veth  | lo: 198.51.100.1, 198.51.100.2|
#   | 10.<k>.0.1    |      |  (nft or tb_usernat   |       |     (probe servers, peers)    |
#   +---------------+      |   on tun0, public     |       | 203.0.113.<k> via 198.18.<k>.2|
#                          |   203.0.113.<k>)      |       +-------------------------------+
#                          +-----------------------+
#
# The small internet routes between the boxes, so devices behind two boxes reach each other.
# The user-space NATs translate UDP; a device's TCP (its signalling) leaves by the box's own
# address through nftables.
#
# Kinds (k: name, what the box does):
#   1 none        plain routing: the device's own address is public
#   2 fullcone    tb_usernat: endpoint-independent mapping and filtering, ports kept
#   3 eim-adf     tb_usernat: endpoint-independent mapping, address-dependent filtering
#   4 eim-apdf    nft masquerade: endpoint-independent mapping, address-and-port filtering
#   5 apdm-random nft masquerade random: a random port per destination
#   6 apdm-seq    tb_usernat: a sequential port per destination
#   7 udp-drop    nft: a firewall that drops all UDP
#   8 impaired    tb_usernat full cone with loss, duplication, reordering and delay (and with
#                 "--rate MBIT --queue-ms MS" in IMPAIR a bottleneck)
#                 (IMPAIR="--loss 5 --dup 1 --reorder 5 --delay 25" by default)
#
# With --twins every kind also gets a second box, k+8 (10.<k+8>.0.0/24, 198.18.<k+8>.0/24,
# 203.0.113.<k+8>), so that two devices behind boxes of one kind can reach each other.
#
# Usage: natboxes.sh up PREFIX USERNAT [--twins] [KIND...]   (all kinds when none is named)
#        natboxes.sh down PREFIX
#        natboxes.sh run PREFIX USERNAT COMMAND...   (up, the command, then down)
# PREFIX names the run's namespaces (${PREFIX}inet, ${PREFIX}nat<k>, ${PREFIX}dev<k>); "up" first
# takes down what an earlier run of the same prefix left. Needs root; without it the script
# says so and exits 77.
set -euo pipefail

KINDS=(none fullcone eim-adf eim-apdf apdm-random apdm-seq udp-drop impaired)
IMPAIR=${IMPAIR:---loss 5 --dup 1 --reorder 5 --delay 25}

if [ "$(id -u)" -ne 0 ]; then
  echo "natboxes: needs root" >&2
  exit 77
fi

state() { echo "/run/qix-natboxes/$1"; } # the user-space NATs' pid and log files

down() {
  local p=$1 pidf
  for pidf in "$(state "$p")"/*.pid; do
    [ -f "$pidf" ] || continue
    kill "$(cat "$pidf")" 2>/dev/null || true
  done
  rm -rf "$(state "$p")"
  ip netns list | awk '{print $1}' | grep -E "^${p}(inet|nat[0-9]+|dev[0-9]+)$" |
    sed 's/^/netns del /' | ip -force -batch - 2>/dev/null || true
}

kind_at() { echo "${KINDS[$((($1 - 1) % ${#KINDS[@]}))]}"; } # the kind of box k

kind_index() {
  local i
  for i in "${!KINDS[@]}"; do
    if [ "${KINDS[$i]}" = "$1" ]; then echo $((i + 1)); return; fi
  done
  echo "natboxes: unknown kind $1" >&2
  exit 2
}

# Process starts are what costs on a busy machine: every namespace gets its commands in one
# batch, and the boxes are configured side by side.

# A box drops new UDP flows addressed to itself, as a router's firewall does: such a packet would
# otherwise leave a connection-tracking entry behind that takes the public port which the box's
# mapping for a device needs a moment later (two devices punching at once would each find their
# port taken and get another one).
nft_rules() { # kind
  local out='chain out { type nat hook postrouting priority srcnat; policy accept; oifname "wan" masquerade'
  local in='chain in { type filter hook input priority filter; policy accept; iifname "wan" meta l4proto udp ct state new drop'
  case "$1" in
    eim-apdf) printf 'table ip box {\n%s\n}\n%s\n}\n}\n' "$out" "$in" ;;
    apdm-random) printf 'table ip box {\n%s random\n}\n%s\n}\n}\n' "$out" "$in" ;;
    udp-drop) printf 'table ip box {\n%s\n}\n%s\n}\n}\n' "$out" \
      'chain through { type filter hook forward priority filter; policy accept; meta l4proto udp drop' ;;
    # tb_usernat translates UDP only: TCP (the signalling) leaves by the box's own address.
    fullcone | eim-adf | apdm-seq | impaired) printf 'table ip box {\n%s\n}\n}\n' \
      "${out/masquerade/meta l4proto tcp masquerade}" ;;
  esac
}

usernat_opts() { # kind
  case "$1" in
    fullcone) echo "--mapping eim --filter eif --alloc preserve" ;;
    eim-adf) echo "--mapping eim --filter adf --alloc preserve" ;;
    apdm-seq) echo "--mapping apdm --filter apdf --alloc seq" ;;
    impaired) echo "--mapping eim --filter eif --alloc preserve $IMPAIR" ;;
  esac
}

box() { # prefix k usernat-binary: the NAT box and its device
  local p=$1 k=$2 bin=$3 nat="${1}nat$2" dev="${1}dev$2" kind
  kind=$(kind_at "$k")
  local opts rules
  opts=$(usernat_opts "$kind")
  rules=$(nft_rules "$kind")
  {
    echo "link set lo up"
    echo "addr add 198.18.$k.2/24 dev wan"
    echo "addr add 10.$k.0.1/24 dev lan"
    echo "link set wan up"
    echo "link set lan up"
    echo "route add default via 198.18.$k.1"
    if [ -n "$opts" ]; then
      echo "tuntap add dev tun0 mode tun"
      echo "link set tun0 up"
      echo "route add default dev tun0 table 100"
      echo "rule add iif lan ipproto udp lookup 100 pref 100"
      if [ "$kind" = impaired ]; then
        # Inbound on a device (and a thread) of its own; the devices' queues absorb the moments
        # when the box waits for a CPU (the box's own queue is the path's).
        echo "tuntap add dev tun1 mode tun"
        echo "link set tun0 txqueuelen 8192"
        echo "link set tun1 up txqueuelen 8192"
        echo "route add 203.0.113.$k/32 dev tun1"
      else
        echo "route add 203.0.113.$k/32 dev tun0"
      fi
    fi
  } | ip -n "$nat" -batch -
  printf '%s\n' "link set lo up" "addr add 10.$k.0.2/24 dev eth0" "link set eth0 up" \
    "route add default via 10.$k.0.1" | ip -n "$dev" -batch -
  ip netns exec "$nat" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0 net.ipv4.conf.wan.rp_filter=0 net.ipv4.conf.lan.rp_filter=0
  if [ -n "$rules" ]; then
    printf '%s\n' "$rules" | ip netns exec "$nat" nft -f -
  fi
  if [ -n "$opts" ]; then
    ip netns exec "$nat" sysctl -qw net.ipv4.conf.tun0.rp_filter=0
    local tuns=(tun0)
    if [ "$kind" = impaired ]; then
      ip netns exec "$nat" sysctl -qw net.ipv4.conf.tun1.rp_filter=0
      opts="$opts --tun-in tun1"
      tuns+=(tun1)
    fi
    # shellcheck disable=SC2086
    ip netns exec "$nat" "$bin" --tun tun0 --public "203.0.113.$k" $opts \
      >/dev/null 2>"$(state "$p")/nat$k.log" &
    echo $! >"$(state "$p")/nat$k.pid"
    local i t # until it holds the devices (their carrier is up)
    for t in "${tuns[@]}"; do
      for i in $(seq 300); do
        ip -n "$nat" link show "$t" | grep -q NO-CARRIER || continue 2
        sleep 0.01
      done
      echo "natboxes: tb_usernat did not start in $nat" >&2
      return 1
    done
  fi
}

up() { # prefix usernat-binary kinds...
  local p=$1 bin=$2
  shift 2
  local twins=0
  if [ "${1:-}" = "--twins" ]; then twins=1; shift; fi
  local kinds=("$@") kind k ks=()
  [ ${#kinds[@]} -gt 0 ] || kinds=("${KINDS[@]}")
  for kind in "${kinds[@]}"; do ks+=("$(kind_index "$kind")"); done
  if [ $twins -eq 1 ]; then
    for kind in "${kinds[@]}"; do ks+=($(($(kind_index "$kind") + ${#KINDS[@]}))); done
  fi
  down "$p"
  trap 'down "$p"' ERR
  mkdir -p "$(state "$p")"
  {
    echo "netns add ${p}inet"
    for k in "${ks[@]}"; do
      echo "netns add ${p}nat$k"
      echo "netns add ${p}dev$k"
      echo "link add n$k netns ${p}inet type veth peer name wan netns ${p}nat$k"
      echo "link add lan netns ${p}nat$k type veth peer name eth0 netns ${p}dev$k"
    done
  } | ip -batch -
  {
    echo "link set lo up"
    echo "addr add 198.51.100.1/32 dev lo"
    echo "addr add 198.51.100.2/32 dev lo"
    for k in "${ks[@]}"; do
      echo "addr add 198.18.$k.1/24 dev n$k"
      echo "link set n$k up"
      case "$(kind_at "$k")" in
        none) echo "route add 10.$k.0.0/24 via 198.18.$k.2" ;;
        fullcone | eim-adf | apdm-seq | impaired) echo "route add 203.0.113.$k/32 via 198.18.$k.2" ;;
      esac
    done
  } | ip -n "${p}inet" -batch -
  ip netns exec "${p}inet" sysctl -qw net.ipv4.ip_forward=1 # devices reach each other's boxes
  local pids=() pid failed=0
  for k in "${ks[@]}"; do
    box "$p" "$k" "$bin" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ $failed -ne 0 ]; then
    down "$p"
    exit 1
  fi
  trap - ERR
}

cmd=${1:-}
case "$cmd" in
  up) [ $# -ge 3 ] || { echo "usage: $0 up PREFIX USERNAT [--twins] [KIND...]" >&2; exit 2; }
      shift; up "$@" ;;
  down) [ $# -eq 2 ] || { echo "usage: $0 down PREFIX" >&2; exit 2; }
      down "$2" ;;
  run) [ $# -ge 4 ] || { echo "usage: $0 run PREFIX USERNAT COMMAND..." >&2; exit 2; }
      p=$2 bin=$3
      shift 3
      trap 'down "$p"' EXIT
      up "$p" "$bin"
      "$@" ;;
  *) echo "usage: $0 up|down|run PREFIX ..." >&2; exit 2 ;;
esac
