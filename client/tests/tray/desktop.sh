#!/usr/bin/env bash
# The tray on a real desktop: an X server (Xvfb), a tray host (trayer) and a notification daemon
# (dunst, which prints what it shows) on a private D-Bus
# session bus, driven with xdotool against a real qix daemon.
#
#   Xvfb :N ── trayer ── qix-tray ──(qix stop, /v1/status)── qix listen (control 127.0.0.1:P)
#                 │                 │
#            xdotool clicks     libnotify ── private bus ── dunst -print
#
# Checks: the icon is embedded and tells a daemon without a platform as direct connections only;
# a second tray exits at once; a click that opens no browser (xdg-open fails) is told in a
# notification; a right click opens the menu (its
# screenshot goes to QIX_TRAY_SHOTS); choosing "停止 qix" stops the daemon and shows no "stopped"
# notification; a daemon that dies by itself does show one. Exits 77 (skipped) when a program
# is missing. QIX_BIN and QIX_TRAY_BIN name the programs.
set -euo pipefail
for p in Xvfb trayer dunst dunstctl xdotool dbus-daemon import python3; do
  if ! command -v "$p" >/dev/null; then
    echo "tray desktop: skipped ($p is missing; scripts/setup installs it)"
    exit 77
  fi
done
[ -x "${QIX_BIN:-}" ] && [ -x "${QIX_TRAY_BIN:-}" ] || { echo "tray desktop: QIX_BIN and QIX_TRAY_BIN must name the programs" >&2; exit 1; }
shots=${QIX_TRAY_SHOTS:-$PWD/tray-shots}
mkdir -p "$shots"

work=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "tray desktop: FAILED: $*" >&2
  for f in "$work"/*.err; do echo "--- $f" >&2; tail -20 "$f" >&2 || true; done
  exit 1
}
# Runs a test command every 0.1 s until it holds: at most $1 tries.
until_ok() {
  local tries=$1
  shift
  for ((n = 0; n < tries; n++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
started=${EPOCHREALTIME/./}
note() { # progress with the seconds since the start, for the log
  local us=$((${EPOCHREALTIME/./} - started))
  echo "tray desktop: $((us / 1000000)).$((us / 100000 % 10)) s: $*"
}
has_line() { grep -qF -- "$2" "$1"; }
count() { grep -cF -- "$2" "$1" || true; }
more_than() { [ "$(count "$1" "$2")" -gt "$3" ]; }
ended() { [ ! -e "/proc/$1" ] || grep -q ') Z' "/proc/$1/stat"; } # gone, or a zombie to reap
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_STATE_HOME XDG_DATA_HOME DBUS_SESSION_BUS_ADDRESS

# The X server picks a free display itself and writes its number to fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 640x400x24 -nolisten tcp 2>"$work/xvfb.err" &
pids+=($!)
exec 3>&-
until_ok 100 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")

# A session bus that starts no service by itself: with the system's service files, a question to
# the notification daemon asked before ours owns its name starts a second one, which takes the
# name, and the notifications go where this test does not read them.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=4 4>"$work/bus.pid"
bus_pid=$(cat "$work/bus.pid")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"

mkdir -p "$XDG_CONFIG_HOME/dunst"
printf '[global]\n    font = Noto Sans CJK SC 10\n[urgency_normal]\n    timeout = 0\n' >"$XDG_CONFIG_HOME/dunst/dunstrc"
dunst -print >"$work/dunst.out" 2>"$work/dunst.err" &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  --tint 0xdddddd 2>"$work/trayer.err" &
pids+=($!)
until_ok 100 dunstctl is-paused || fail "dunst does not answer on the bus"
note "X, the bus, dunst and trayer run"

# A qix daemon without the platform: "listen" with a control address.
site=$work/site
mkdir -p "$site"
printf 'control = 127.0.0.1:%s\n' "$(free_port)" >"$site/qix.conf"
"$QIX_BIN" genpsk >"$site/key" && chmod 600 "$site/key"
start_daemon() {
  "$QIX_BIN" -c "$site/qix.conf" listen "127.0.0.1:$(free_port)" --psk-file "$site/key" \
    2>>"$work/qix.err" &
  daemon=$!
  pids+=($daemon)
  until_ok 600 "$QIX_BIN" -c "$site/qix.conf" status || fail "qix did not start"
}
start_daemon
note "qix runs"

# No browser here: xdg-open fails, as it does on a desktop without one.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "$@" >> %s/xdg-open.args\nexit 3\n' "$work" >"$work/bin/xdg-open"
chmod 700 "$work/bin/xdg-open"
PATH="$work/bin:$PATH" "$QIX_TRAY_BIN" -c "$site/qix.conf" 2>"$work/tray.err" &
tray=$!
pids+=($tray)
until_ok 600 has_line "$work/tray.err" "the icon is in the tray" || fail "the icon was not embedded"
until_ok 600 has_line "$work/tray.err" "运行中（仅直连，未配置平台）" || fail "the tray did not see the daemon"
note "the icon is embedded and shows the daemon"

# A second tray of this user ends at once, successfully, and says why.
set +e
timeout 20 "$QIX_TRAY_BIN" -c "$site/qix.conf" 2>"$work/second.err"
second=$?
set -e
[ "$second" -eq 0 ] || fail "a second tray exited with $second"
has_line "$work/second.err" "runs already" || fail "the second tray did not say why it ended"
note "a second tray ended"

# The icon: the tray's own window inside trayer, named "qix" (the tray's leader window is "qix-tray").
icon=$(xdotool search --name '^qix$' | head -n1)
[ -n "$icon" ] || fail "no window of qix-tray"
# A click opens the console: no browser opens, and the tray says so.
xdotool mousemove --window "$icon" 5 5 click 1
until_ok 600 has_line "$work/dunst.out" "打开控制台失败" || fail "a console that did not open was not told"
has_line "$work/dunst.out" "no browser opened the console" || fail "the failure's reason was not shown"
grep -q "^$XDG_RUNTIME_DIR/qix-web-.*\.html\$" "$work/xdg-open.args" || fail "xdg-open was not given the redirect file"
ls "$XDG_RUNTIME_DIR" | grep -q '^qix-web-' && fail "the redirect file was left behind"
note "a console that opened no browser was told"

xdotool mousemove --window "$icon" 5 5 click 3
until_ok 100 has_line "$work/tray.err" "menu open" || fail "the right click opened no menu"
sleep 0.3 # the menu draws itself after it is mapped; the picture is only for people
import -window root "$shots/menu.png"
note "the menu is open"

# The menu's keyboard path skips greyed items: Down to "打开控制台", Down to "停止 qix".
xdotool key Down Down Return
until_ok 600 ended "$daemon" || fail "choosing stop did not stop qix"
wait "$daemon" || fail "qix did not end cleanly after stop"
note "qix stopped"
until_ok 600 has_line "$work/tray.err" "qix 未运行" || fail "the tray did not see qix stop"
grep -qF "已停止运行" "$work/dunst.out" && fail "stopping from the menu showed the stopped notification"

# A daemon that dies by itself is told.
seen=$(count "$work/tray.err" "运行中（仅直连，未配置平台）")
start_daemon
until_ok 600 more_than "$work/tray.err" "运行中（仅直连，未配置平台）" "$seen" ||
  fail "the tray did not see the daemon again"
note "qix runs again"
kill -9 "$daemon"
wait "$daemon" 2>/dev/null || true
until_ok 600 has_line "$work/dunst.out" "qix 已停止运行" || fail "no notification for a daemon that died"
import -window root "$shots/stopped.png"
echo "tray desktop: passed (screenshots in $shots)"
