# What the desktop runs share: the application's home, starting it, waiting, reading JSON, judging places.

# A home in which the welcome window has been seen through, with a line in the agent's log.
prepare_home() {
  local home=$1
  mkdir -p "$home/.config/Fernwick" "$home/Library/Logs/Stagewarden"
  printf '[General]\nsetupDone=true\n' >"$home/.config/Fernwick/Stagewarden.conf"
  printf '%s\tSTART\tpid 77\tpower-events on\tmidi on, 0 objects\n' \
    "$(date -u '+%Y-%m-%d %H:%M:%S.000')" >"$home/Library/Logs/Stagewarden/hubtrail.log"
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails after SECONDS.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# json EXPRESSION: evaluates a Python expression over the JSON on standard input (as `d`).
json() {
  python3 -c 'import json,sys
d = json.loads(sys.stdin.read() or "null")
r = eval(sys.argv[1])
print("" if r is None else r)' "$1"
}

# verdict PANEL ICON SCREEN: whether the panel (x y w h) is inside the screen (w h) and next to the icon
# (x y w h): the icon's middle over or beside the panel, the panel's near edge within 24 px of the icon.
verdict() {
  python3 - "$@" <<'PY'
import sys
px, py, pw, ph, ix, iy, iw, ih, sw, sh = map(int, sys.argv[1:11])
inside = px >= 0 and py >= 0 and px + pw <= sw and py + ph <= sh
cx, cy = ix + iw / 2, iy + ih / 2
near = (px <= cx <= px + pw and (abs(py - (iy + ih)) <= 24 or abs(py + ph - iy) <= 24)) or \
       (py <= cy <= py + ph and (abs(px - (ix + iw)) <= 24 or abs(px + pw - ix) <= 24))
print("inside the screen: %s, next to the icon: %s" % ("yes" if inside else "NO", "yes" if near else "NO"))
PY
}

# The steps that went wrong in this run; `finish` ends the run with them.
failed=()
# failed_step NAME WHAT: notes that the step WHAT went wrong, and says so.
failed_step() {
  failed+=("$2")
  return 1
}
# finish NAME: says which steps failed and exits non-zero when any did.
finish() {
  if [ ${#failed[@]} -eq 0 ]; then echo "$1: every step passed"; exit 0; fi
  local joined
  joined=$(printf '%s; ' "${failed[@]}")
  echo "$1: FAILED ${#failed[@]} step(s): ${joined%; }"
  exit 1
}
