# KDE Plasma 5.27 with plasmashell's tray and kded5's watcher, in a private mount and network namespace and
# a private session bus: on Wayland (kwin_wayland on its virtual backend, the application through
# Xwayland), or with SESSION=x11 on X11 (kwin_x11 on Xvfb).
# Usage (from scripts/desktop-check): [SESSION=x11] kde.sh BUNDLE SHOTS WORK
#
# The pointer and keyboard: on Wayland a small client of KWin's fake-input protocol (fake-input.c, built
# here with wayland-scanner; KWin grants that restricted protocol to any client when started with
# KWIN_WAYLAND_NO_PERMISSION_CHECKS=1); on X11 xdotool. Screenshots come from KWin's screenshot D-Bus
# interface, which answers only programs whose desktop file asks for it: gdbus gets one in the home.

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bundle=$1 shots=$2 work=$3
session=${SESSION:-wayland}
width=1280 height=800
name="KDE ($session)"
say() { echo "$name: $*"; }

export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 XDG_SESSION_TYPE=$session
prepare_home "$HOME"
mkdir -p "$HOME/.local/share/applications"
cat >"$HOME/.local/share/applications/desktop-check-gdbus.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=desktop-check screenshots
Exec=$(command -v gdbus)
NoDisplay=true
X-KDE-DBUS-Restricted-Interfaces=org.kde.kwin.Screenshot
DESKTOP
dbus-daemon --session --address="unix:path=$work/system-bus" --fork --print-pid >"$work/system-bus.pid"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system-bus

cat >"$work/session" <<SESSION
#!/bin/sh
env >"$work/session.env"
kded5 >"$work/kded5.log" 2>&1 &
/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd >"$work/kactivitymanagerd.log" 2>&1 &
exec plasmashell >"$work/plasmashell.log" 2>&1
SESSION
chmod +x "$work/session"
app= input_pid= xvfb= kwin=
trap 'kill $app $input_pid $kwin $xvfb $(cat "$work/system-bus.pid") 2>/dev/null; wait 2>/dev/null' EXIT
if [ "$session" = wayland ]; then
  # The input client, from the protocol's XML as Debian ships it.
  xml=/usr/share/plasma-wayland-protocols/fake-input.xml
  if ! { wayland-scanner client-header "$xml" "$work/fake-input-client.h" &&
         wayland-scanner private-code "$xml" "$work/fake-input-protocol.c" &&
         cc -O1 -I"$work" -o "$work/fake-input" "$here/fake-input.c" "$work/fake-input-protocol.c" \
           $(pkg-config --cflags --libs wayland-client); } >"$work/fake-input-build.log" 2>&1; then
    say "cannot build the fake-input client: $(tail -3 "$work/fake-input-build.log")"; exit 1
  fi
  # kwin_wayland carries a file capability (cap_sys_resource) with which it refuses to run as root in a
  # container; a copy without it runs (named kwin_wayland: its platform plugin loads only under that name).
  mkdir -p "$work/bin"; cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
  KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 "$work/bin/kwin_wayland" --virtual --xwayland --width $width \
    --height $height --socket wayland-kde --exit-with-session "$work/session" >"$work/kwin.log" 2>&1 &
  kwin=$!
else
  # A display number no other X server holds (their lock files are in the /tmp all share).
  Xvfb -displayfd 3 -screen 0 ${width}x${height}x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  has_display() { [ -s "$work/display" ]; }
  if ! wait_for 10 has_display; then say "Xvfb did not start: $(tail -3 "$work/xvfb.log")"; exit 1; fi
  export DISPLAY=:$(cat "$work/display")
  unset WAYLAND_DISPLAY
  # Programs the session bus starts on demand (kglobalaccel, ksplash) get the display too.
  dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION KDE_SESSION_VERSION
  kwin_x11 --replace >"$work/kwin.log" 2>&1 &
  kwin=$!
  "$work/session" &
fi

watcher() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "$1" 2>/dev/null
}
host_up() { watcher IsStatusNotifierHostRegistered | grep -q true; }
if ! wait_for 60 host_up; then
  say "no tray host came up (logs: $work/kwin.log, plasmashell.log, kded5.log)"
  tail -5 "$work/kwin.log"; exit 1
fi
# The session's programs get the X display and its cookie from the session KWin started.
for var in DISPLAY XAUTHORITY WAYLAND_DISPLAY; do
  value=$(grep "^$var=" "$work/session.env" | head -1 | cut -d= -f2-)
  [ -n "$value" ] && export "$var=$value"
done
say "$(plasmashell --version 2>/dev/null | tail -1), tray host registered"

# Pointer and keyboard. KEY names an evdev code (1 Escape, 28 Return, 108 Down).
if [ "$session" = wayland ]; then
  coproc input { exec "$work/fake-input" 2>"$work/fake-input.log"; }
  input_pid=$input_PID
  read -r -t 10 ready <&"${input[0]}"
  if [ "${ready:-}" != ready ]; then say "no fake input: $(cat "$work/fake-input.log")"; exit 1; fi
  send() { local reply; echo "$*" >&"${input[1]}"; read -r -t 5 reply <&"${input[0]}"; [ "$reply" = ok ]; }
  move() { send move "$1" "$2"; }
  press() { send press "$1"; send release "$1"; }
  key() { send key "$1"; }
else
  move() { xdotool mousemove "$1" "$2"; }
  press() { if [ "$1" = 273 ]; then xdotool click 3; else xdotool click 1; fi; }  # 272 left, 273 right
  key() {
    case $1 in 1) xdotool key Escape ;; 28) xdotool key Return ;; 108) xdotool key Down ;; esac
  }
fi
click() { move "$1" "$2"; sleep 0.1; press "${3:-272}"; }
escape() { key 1; }

# The panel's X window, while it is shown, and whether it holds the keyboard.
panel() {
  xdotool search --onlyvisible --name '^Stagewarden$' getwindowgeometry --shell 2>/dev/null |
    awk -F= '$1 == "WINDOW" || $1 == "X" || $1 == "Y" || $1 == "WIDTH" || $1 == "HEIGHT" { printf "%s ", $2 }'
}
panel_open() { [ -n "$(panel)" ]; }
panel_closed() { [ -z "$(panel)" ]; }
active_window() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | awk '{ print $NF }'; }
has_keyboard() {  # WINDOW
  [ "$(printf '%d' "$(active_window)" 2>/dev/null)" = "$1" ]
}
screenshot() {  # X Y W H PNG
  local file
  file=$(gdbus call --session --dest org.kde.KWin --object-path /Screenshot \
    --method org.kde.kwin.Screenshot.screenshotArea "$1" "$2" "$3" "$4" false 2>"$work/screenshot.err" |
    sed -n "s/^('\(.*\)',)$/\1/p")
  if [ -n "$file" ] && mv "$file" "$5"; then return 0; fi
  say "no screenshot ($(cat "$work/screenshot.err"))"; failed_step "$name" "screenshot $5"
}

env QT_QPA_PLATFORM= ROOMTRACE_SIM="$ROOMTRACE_SIM" "$bundle/Contents/MacOS/Stagewarden" 2>"$work/app.err" &
app=$!
item_up() { watcher RegisteredStatusNotifierItems | grep -q "StatusNotifierItem-$app-"; }
if wait_for 30 item_up; then
  say "the tray holds the item: $(watcher RegisteredStatusNotifierItems)"
else
  say "the tray did not take the item in (the application said: $(cat "$work/app.err"))"; exit 1
fi

# Plasma's panel: the strip below the work area it publishes.
area_bottom() {
  xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= *[0-9]*, *\([0-9]*\), *[0-9]*, *\([0-9]*\).*/\1 \2/p' |
    awk '{ print $1 + $2 }'
}
has_area() { [ -n "$(area_bottom)" ]; }
wait_for 10 has_area
bar_top=$(area_bottom)
bar_y=$(( (bar_top + height) / 2 ))
sleep 2  # the tray lays out the new icon

report_open() {  # WHAT
  local p
  p=$(panel)
  if [ -z "$p" ]; then say "$1: no panel"; failed_step "$name" "$1: no panel"; return 1; fi
  set -- "$1" $p
  local focus=""
  if [ "$session" = wayland ]; then
    wait_for 2 has_keyboard "$2"
    if has_keyboard "$2"; then focus=", keyboard focus: yes"
    else focus=", keyboard focus: NO"; failed_step "$name" "$1: no keyboard focus"; fi
  fi
  local where
  where=$(verdict "$3" "$4" "$5" "$6" $icon_box $width $height)
  say "$1: panel at $3,$4 ${5}x$6$focus; $where"
  case $where in *NO*) failed_step "$name" "$1: panel misplaced" ;; esac
  return 0
}
report_closed() {  # WHAT
  if wait_for 3 panel_closed; then say "$1: closed"
  else say "$1: LEFT OPEN"; failed_step "$name" "$1: left open"; fi
}
# Closes whatever a step left open (a menu of Plasma's, the panel), so that the next starts from nothing.
settle() {
  escape; sleep 0.3
  panel_closed || { sleep 0.6; click $icon_x $bar_y; wait_for 3 panel_closed; }
  sleep 0.6
}

# The icon: Plasma tells no program where its tray's icons are, so the tray is clicked from its right end
# leftwards until the panel opens; whatever else a click opened is closed with Escape.
icon_x=
for (( x = width - 50; x > width / 2; x -= 10 )); do
  click $x $bar_y
  if wait_for 1 panel_open; then icon_x=$x; break; fi
  escape; sleep 0.3
done
if [ -z "$icon_x" ]; then say "no click on the tray opened the panel"; exit 1; fi
icon_box="$((icon_x - 11)) $bar_top 22 $((height - bar_top))"
say "a click at $icon_x,$bar_y on the tray's icon (Plasma's panel at y $bar_top to $height)"
report_open "click on the icon"
click $icon_x $bar_y; report_closed "click on the icon again"
settle

# From the icon's menu (a right click), with the keyboard: its first entry is "Open Stagewarden".
click $icon_x $bar_y 273; sleep 1
key 108; sleep 0.3; key 28
if wait_for 5 panel_open; then report_open "menu, Open Stagewarden"; sleep 0.5; escape; report_closed "Escape"
else say "menu, Open Stagewarden: no panel"; failed_step "$name" "menu, Open Stagewarden: no panel"; fi
settle

open_panel() { click $icon_x $bar_y; wait_for 5 panel_open; report_open "click on the icon"; }
open_panel && { sleep 0.5; escape; report_closed "Escape"; }
settle
open_panel && { sleep 0.5; click 300 300; report_closed "click on the desktop"; }
settle
open_panel && { sleep 0.5; click $((width / 2)) $bar_y; report_closed "click on Plasma's panel (its empty task bar)"; }
settle
# The clock, in the default layout right of the tray, opens its calendar.
open_panel && { sleep 0.5; click $((width - 98)) $bar_y; report_closed "click on the clock"; }
settle
suffix=; [ "$session" = x11 ] && suffix=-x11
if open_panel; then
  sleep 1; screenshot 0 0 $width $height "$shots/panel-kde$suffix.png"
  sleep 0.5; click $icon_x $bar_y; report_closed "click on the icon"
fi
[ "$session" = wayland ] && sleep 1 && screenshot $((icon_x - 80)) "$bar_top" 160 $((height - bar_top)) "$shots/tray-kde.png"
settle

# Twenty single clicks on the icon, each from a closed panel: how many open it.
opened=0
for _ in $(seq 20); do
  click $icon_x $bar_y
  if wait_for 3 panel_open; then opened=$((opened + 1)); fi
  sleep 0.5; escape; wait_for 3 panel_closed || { sleep 0.6; click $icon_x $bar_y; wait_for 3 panel_closed; }
  sleep 0.6
done
say "20 clicks on the icon: $opened opened the panel"
[ "$opened" -eq 20 ] || failed_step "$name" "clicks: $((20 - opened)) of 20 opened nothing"

# A live switch of the colour scheme: the icon takes the new bar's text colour, as Plasma's own icons do.
# Its contrast is that of its most contrasting pixel against the bar's ground beside the tray.
contrast() {  # PNG
  python3 - "$1" <<'PY'
import struct, sys, zlib
# The screenshot's pixels (8-bit RGB or RGBA, not interlaced), without an imaging library.
data = open(sys.argv[1], "rb").read()
pos, idat, w, h, kind = 8, b"", 0, 0, 6
while pos < len(data):
    size, tag = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + size]
    if tag == b"IHDR": w, h, _, kind = struct.unpack(">IIBB", body[:10])
    if tag == b"IDAT": idat += body
    pos += 12 + size
bpp = 4 if kind == 6 else 3
raw, rows, prev = zlib.decompress(idat), [], bytearray(w * bpp)
for y in range(h):
    f, line = raw[y * (w * bpp + 1)], bytearray(raw[y * (w * bpp + 1) + 1:(y + 1) * (w * bpp + 1)])
    for i in range(len(line)):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
def pixel(x, y): return rows[y][x * bpp:x * bpp + 3]
def lum(p):
    c = [v / 255 for v in p]
    c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
ground = lum(pixel(2, h // 2))
best = 1.0
for y in range(h):
    for x in range(w // 2 - 12, w // 2 + 12):
        l = lum(pixel(x, y))
        best = max(best, (max(l, ground) + 0.05) / (min(l, ground) + 0.05))
print("%.2f" % best)
PY
}
if [ "$session" = wayland ] && command -v plasma-apply-colorscheme >/dev/null; then
  for scheme in BreezeLight BreezeDark; do
    plasma-apply-colorscheme "$scheme" >"$work/scheme.log" 2>&1
    sleep 3
    if screenshot $((icon_x - 40)) "$bar_top" 80 $((height - bar_top)) "$work/tray-$scheme.png"; then
      c=$(contrast "$work/tray-$scheme.png")
      say "colour scheme $scheme: the icon's contrast on the bar $c:1"
      python3 -c "import sys; sys.exit(0 if float('$c') >= 3 else 1)" ||
        failed_step "$name" "colour scheme $scheme: icon contrast $c:1"
    fi
  done
fi
finish "$name"
