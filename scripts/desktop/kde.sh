# KDE Plasma 5.27 on Wayland: kwin_wayland on its virtual backend with Xwayland, plasmashell's tray and
# kded5's watcher, in a private mount and network namespace and a private session bus.
# Usage (from scripts/desktop-check): kde.sh BUNDLE SHOTS WORK
#
# What it does not do yet: clicks. KWin takes input only from its fake-input Wayland protocol (from a
# client its desktop files allow), and no such client ships with Debian; so this part checks that the
# tray shows the item and that the panel opens where the icon is when the tray passes on a click (the
# call Plasma's tray makes), and takes no screenshot (KWin's ScreenShot2 answers only allowed clients).

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bundle=$1 shots=$2 work=$3
width=1280 height=800

export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
prepare_home "$HOME"
dbus-daemon --session --address="unix:path=$work/system-bus" --fork --print-pid >"$work/system-bus.pid"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system-bus

# kwin_wayland carries a file capability (cap_sys_resource) with which it refuses to run as root in a
# container; a copy without it runs (named kwin_wayland: its platform plugin loads only under that name).
mkdir -p "$work/bin"; cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
cat >"$work/session" <<SESSION
#!/bin/sh
env >"$work/session.env"
kded5 >"$work/kded5.log" 2>&1 &
/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd >"$work/kactivitymanagerd.log" 2>&1 &
exec plasmashell >"$work/plasmashell.log" 2>&1
SESSION
chmod +x "$work/session"
"$work/bin/kwin_wayland" --virtual --xwayland --width $width --height $height --socket wayland-kde \
  --exit-with-session "$work/session" >"$work/kwin.log" 2>&1 &
kwin=$!
app=
trap 'kill $app $kwin $(cat "$work/system-bus.pid") 2>/dev/null; wait 2>/dev/null' EXIT

watcher() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "$1" 2>/dev/null
}
host_up() { watcher IsStatusNotifierHostRegistered | grep -q true; }
if ! wait_for 60 host_up; then
  echo "KDE: no tray host came up (logs: $work/kwin.log, plasmashell.log, kded5.log)"
  tail -5 "$work/kwin.log"; exit 1
fi
echo "KDE: $(plasmashell --version 2>&1 | tail -1), tray host registered"
set -a; . "$work/session.env"; set +a
env QT_QPA_PLATFORM= ROOMTRACE_SIM="$ROOMTRACE_SIM" "$bundle/Contents/MacOS/Stagewarden" 2>"$work/app.err" &
app=$!
item_up() { watcher RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$app-"; }
if wait_for 30 item_up; then
  echo "KDE: the tray holds the item: $(watcher RegisteredStatusNotifierItems)"
else
  echo "KDE: the tray did not take the item in (the application said: $(cat "$work/app.err"))"; exit 1
fi

# The panel's X window on Xwayland's screen, while it is shown.
panel() {
  xdotool search --onlyvisible --name '^Stagewarden$' getwindowgeometry --shell 2>/dev/null |
    awk -F= '$1 == "X" || $1 == "Y" || $1 == "WIDTH" || $1 == "HEIGHT" { printf "%s ", $2 }'
}
panel_open() { [ -n "$(panel)" ]; }
# The menu entry "Open Stagewarden", as Plasma's tray sends it when the user picks it (entry 1), to an
# application that has not been told where its icon is: the panel goes to the edge Plasma reserves.
gdbus call --session --dest "$(watcher RegisteredStatusNotifierItems | grep -o 'org.kde.StatusNotifierItem-[0-9-]*')" \
  --object-path /MenuBar --method com.canonical.dbusmenu.Event 1 clicked '<int32 0>' 0 >/dev/null
if wait_for 5 panel_open; then
  set -- $(panel)
  edge=top; [ $(($2 + $4 / 2)) -gt $((height / 2)) ] && edge=bottom
  echo "KDE: menu, Open Stagewarden (sent as the tray sends it): panel at $1,$2 ${3}x$4, at the $edge edge" \
    "(Plasma's panel is at the bottom)"
else
  echo "KDE: menu, Open Stagewarden: no panel"
fi
