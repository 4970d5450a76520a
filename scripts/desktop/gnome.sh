# GNOME Shell 43 on Wayland, headless, with the AppIndicator extension; run inside a private mount and
# network namespace (Xwayland tries only the displays :0 to :49) and a private session bus.
# Usage (from scripts/desktop-check): gnome.sh BUNDLE SHOTS WORK

set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
bundle=$1 shots=$2 work=$3
width=1280 height=800

call() {
  gdbus call --session --dest org.gnome.Shell --object-path /org/stagewarden/DesktopCheck \
    --method "org.stagewarden.DesktopCheck.$1" "${@:2}"
}
# The string a method answers, without gdbus's tuple around it.
answer() { call "$@" | python3 -c 'import ast,sys; print(ast.literal_eval(sys.stdin.read())[0])'; }
move() { call Move "$1" "$2" >/dev/null; }
press() { call Button "$1" true >/dev/null; call Button "$1" false >/dev/null; }
click() { move "$1" "$2"; sleep 0.1; press "${3:-1}"; }
double_click() { move "$1" "$2"; sleep 0.1; press 1; sleep 0.08; press 1; }
key() { call Key "$1" >/dev/null; }
escape() { key 0xff1b; }

panel() { answer Windows | json '" ".join(str(w[k]) for w in d if w.get("title") == "Stagewarden" and w.get("shown") for k in ("x","y","w","h","focus"))'; }
panel_open() { [ -n "$(panel)" ]; }
panel_closed() { [ -z "$(panel)" ]; }
icon() { answer TrayIcons | json '" ".join(str(d[0][k]) for k in ("x","y","w","h")) if d else ""'; }
has_icon() { [ -n "$(icon)" ]; }

panel_focused() { [ "$(panel | cut -d' ' -f5)" = True ]; }
report_open() {  # WHAT
  local p
  wait_for 2 panel_focused
  p=$(panel)
  if [ -z "$p" ]; then echo "GNOME: $1: no panel"; failed_step GNOME "$1: no panel"; return 1; fi
  set -- "$1" $p
  local where
  where=$(verdict "$2" "$3" "$4" "$5" $icon_at $width $height)
  echo "GNOME: $1: panel at $2,$3 ${4}x$5, keyboard focus: $6; $where"
  case $where in *NO*) failed_step GNOME "$1: panel misplaced" ;; esac
  [ "$6" = True ] || failed_step GNOME "$1: no keyboard focus"
  return 0
}
report_closed() {  # WHAT
  if wait_for 3 panel_closed; then echo "GNOME: $1: closed"
  else echo "GNOME: $1: LEFT OPEN"; failed_step GNOME "$1: left open"; fi
}

export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
mkdir -p "$HOME/.local/share/gnome-shell/extensions"
prepare_home "$HOME"
cp -r "$here/desktop-check@stagewarden" "$HOME/.local/share/gnome-shell/extensions/"
gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com', 'desktop-check@stagewarden']"
gsettings set org.gnome.shell disable-extension-version-validation true
gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'

# The shell asks the system bus for logind and others: a bus of its own stands in, with none of them.
dbus-daemon --session --address="unix:path=$work/system-bus" --fork --print-pid >"$work/system-bus.pid"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system-bus
gnome-shell --headless --wayland --virtual-monitor ${width}x$height >"$work/gnome-shell.log" 2>&1 &
shell=$!
trap 'kill $app $shell $(cat "$work/system-bus.pid") 2>/dev/null; wait 2>/dev/null' EXIT
app=
if ! wait_for 60 call Env DISPLAY >/dev/null 2>&1; then
  echo "GNOME: the shell did not start (its log: $work/gnome-shell.log)"; tail -20 "$work/gnome-shell.log"; exit 1
fi
echo "GNOME: $(gnome-shell --version), Xwayland display $(answer Env DISPLAY)"

# The session's programs get the X display and its cookie from the shell.
env DISPLAY="$(answer Env DISPLAY)" XAUTHORITY="$(answer Env XAUTHORITY)" WAYLAND_DISPLAY=wayland-0 QT_QPA_PLATFORM= \
  ROOMTRACE_SIM="$ROOMTRACE_SIM" "$bundle/Contents/MacOS/Stagewarden" 2>"$work/app.err" &
app=$!
if ! wait_for 30 has_icon; then
  echo "GNOME: no tray icon (the application said: $(cat "$work/app.err"))"; exit 1
fi
sleep 1
icon_at=$(icon)
echo "GNOME: icon at $icon_at (x y w h) on the top bar"
set -- $icon_at
call Screenshot $(($1 - 48)) 0 $(($3 + 96)) 32 "$shots/tray-gnome.png" >/dev/null
# The same bar white with dark text, as a light theme has it: the icon takes the bar's text colour.
sleep 0.5; call PanelStyle "background-color: #ffffff;" "color: #1e1e1e;" >/dev/null; sleep 1
call Screenshot $(($1 - 48)) 0 $(($3 + 96)) 32 "$shots/tray-gnome-white.png" >/dev/null
sleep 0.5; call PanelStyle "" "" >/dev/null
move 640 500

menu_item() { answer MenuItems | json 'next((" ".join(str(i[k]) for k in ("x","y","w","h")) for i in d if i["label"] == "Open Stagewarden"), "")'; }
has_menu() { [ -n "$(menu_item)" ]; }
set -- $icon_at
cx=$(($1 + $3 / 2)) cy=$(($2 + $4 / 2))
# Closes whatever a step left open (the clock's menu, the panel), so that the next starts from nothing.
settle() {
  escape; sleep 0.3
  panel_closed || { sleep 1; double_click $cx $cy; wait_for 3 panel_closed; }
  sleep 1
}
# Opens the panel with a double click (GNOME's single click opens the host's menu).
open_panel() { double_click $cx $cy; wait_for 5 panel_open; report_open "double click"; }

# The overview the shell opens at start holds the keyboard; the extension leaves it.
on_desktop() { [ "$(answer Windows | json 'next(w["overview"] for w in d if w["title"] == "(keyboard focus)")')" = False ]; }
wait_for 10 on_desktop || { echo "GNOME: the shell is still in its overview"; failed_step GNOME "leaving the overview"; }
# From the host's menu, on an application that has not been told where its icon is.
click $cx $cy
if wait_for 5 has_menu; then
  sleep 0.5
  set -- $(menu_item)
  click $(($1 + $3 / 2)) $(($2 + $4 / 2))
  wait_for 5 panel_open; report_open "menu, Open Stagewarden"
  sleep 0.5; escape; report_closed "Escape"
else
  echo "GNOME: a click on the icon showed no menu with Open Stagewarden"
  failed_step GNOME "click on the icon: no menu"
fi
settle
open_panel && { sleep 0.5; escape; report_closed "Escape"; }
settle
open_panel && { sleep 0.5; click 300 600; report_closed "click on the desktop"; }
settle
open_panel && { sleep 0.5; click 640 16; report_closed "click on the clock"; }
settle
if open_panel; then
  sleep 1; call Screenshot 0 0 $width $height "$shots/panel-gnome.png" >/dev/null
  sleep 1; double_click $cx $cy; report_closed "double click on the icon"
fi
settle

# A native Wayland window already on screen (GTK's, through GNOME's own Wayland socket): a click into it
# takes the keyboard from the panel.
other() { answer Windows | json 'next((" ".join(str(w[k]) for k in ("x","y","w","h")) for w in d if w.get("title") == "Another window" and w.get("shown")), "")'; }
has_other() { [ -n "$(other)" ]; }
env -u DISPLAY GDK_BACKEND=wayland WAYLAND_DISPLAY=wayland-0 zenity --text-info --editable \
  --title "Another window" --width 400 --height 300 </dev/null >/dev/null 2>"$work/zenity.err" &
zenity=$!
trap 'kill $app $shell $zenity $(cat "$work/system-bus.pid") 2>/dev/null; wait 2>/dev/null' EXIT
if wait_for 10 has_other; then
  set -- $(other)
  ox=$(($1 + $3 / 2)) oy=$(($2 + $4 / 2))
  echo "GNOME: another window (native Wayland) at $(other) (x y w h)"
  # (No settle here: its Escape would close that window, which has the keyboard.)
  sleep 1
  open_panel && { sleep 0.5; click $ox $oy; report_closed "click into another window already on screen"; }
  settle
else
  echo "GNOME: no other window came up ($(head -3 "$work/zenity.err"))"; failed_step GNOME "another window"
fi

# Twenty double clicks on the icon, each from a closed panel: how many open it.
opened=0
for _ in $(seq 20); do
  double_click $cx $cy
  if wait_for 3 panel_open; then opened=$((opened + 1)); fi
  escape; wait_for 3 panel_closed || { sleep 0.5; double_click $cx $cy; wait_for 3 panel_closed; }
  sleep 0.6
done
echo "GNOME: 20 double clicks on the icon: $opened opened the panel"
[ "$opened" -eq 20 ] || failed_step GNOME "double clicks: $((20 - opened)) of 20 opened nothing"
finish GNOME
