# Shared by scripts/screenshots and bench/window_status (sourced, not run): a
# world of its own for the real window. A local test server with one account,
# a private X server (Xvfb) and session bus with a keyring, the window with its
# trace in $work/ui.err (it starts its own background service), and the hands
# that drive it: waits, traced, click, shot, sign_in.
#
# Before sourcing: $work, an empty temporary folder, and the caller's own trap
# calling window_world_stop. After start_window_world: $url, $email, $ui_pid,
# $home (HOME of window and service), $win_x/$win_y/$win_width/$win_height.

world_pids=()
home="$work/home"
email="demo@example.com"
password="demo-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"

window_world_stop() {
  # The service the window started runs in a session of its own: found by
  # the home folder it was given, ended by its process id.
  local p i
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = sarvo-syncd ] || continue
    if tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "HOME=$home"; then kill "${p#/proc/}" 2>/dev/null || true; fi
  done
  for ((i = ${#world_pids[@]} - 1; i >= 0; i--)); do
    kill "${world_pids[i]}" 2>/dev/null || true
    wait "${world_pids[i]}" 2>/dev/null || true
  done
}

world_fail() {
  echo "$0: $1" >&2
  [ -f "$work/ui.err" ] && grep -v '^trace status' "$work/ui.err" | tail -n 20 >&2
  exit 1
}

# waits SECONDS COMMAND...: polls the command every 0.2 s.
waits() {
  local n=$(($1 * 5)) _
  shift
  for _ in $(seq 1 "$n"); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}
traced() { grep -qF -- "$1" "$work/ui.err"; }
# The centre of the control the window last traced under this name.
centre() {
  grep -E "^trace (widget|item) $1 [0-9-]+ [0-9-]+ [0-9]+ [0-9]+$" "$work/ui.err" | tail -n 1 |
    awk '{ printf "%d %d\n", $(NF-3) + $(NF-1) / 2, $(NF-2) + $NF / 2 }'
}
click() {
  local at
  at=$(centre "$1")
  [ -n "$at" ] || world_fail "the window never showed $1"
  xdotool mousemove $((win_x + ${at% *})) $((win_y + ${at#* }))
  sleep 0.4  # a frame sees the pointer over the control first
  xdotool click 1
}
# shot FILE: the window as a PNG.
shot() {
  sleep 0.7  # the next repaint (every 300 ms) has drawn what the trace said
  import -window root -crop "${win_width}x${win_height}+${win_x}+${win_y}" +repage "$1"
  echo "$1"
}
# The status line the window drew last is "Up to date".
up_to_date() {
  grep -E "^trace item line:.* [0-9-]+ [0-9-]+ [0-9]+ [0-9]+$" "$work/ui.err" | tail -n 1 |
    grep -q "^trace item line:Up to date "
}

# start_window_world UI_PROGRAM SERVER_PROGRAM [SERVER_OPTION...]
start_window_world() {
  local ui=$1 server=$2 first d win
  shift 2
  "$server" --listen 127.0.0.1:0 --account "$email:$password:pbkdf2" "$@" \
    >"$work/server.out" 2>"$work/server.err" &
  world_pids+=($!)
  url=""
  for _ in $(seq 1 300); do
    first=$(head -n 1 "$work/server.out" 2>/dev/null || true)
    case "$first" in
      "listening on http://127.0.0.1:"*) url=${first#listening on }; break ;;
    esac
    sleep 0.1
  done
  [ -n "$url" ] || world_fail "the test server did not start"

  for d in home config data cache run tmp; do mkdir -p "$work/$d"; done
  chmod 700 "$work/run"
  export HOME="$home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
  export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" LANG=C.UTF-8
  export SARVO_SERVER="$url" SARVO_PIPE="sarvo-world-$$" SARVO_UI_TRACE=1

  exec 3>"$work/display"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
  world_pids+=($!)
  exec 3>&-
  waits 30 test -s "$work/display" || world_fail "Xvfb did not start"
  export DISPLAY=":$(head -n 1 "$work/display")"

  dbus-daemon --session --fork --address="unix:dir=$work/run" --print-address=1 --print-pid=4 \
    >"$work/bus" 4>"$work/bus.pid"
  world_pids+=("$(cat "$work/bus.pid")")
  DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus")"
  export DBUS_SESSION_BUS_ADDRESS
  # A keyring, so that "Remember this device" has somewhere to keep its key.
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

  "$ui" 2>"$work/ui.err" &
  ui_pid=$!
  world_pids+=("$ui_pid")
  waits 30 traced "trace screen 0 Sign in" || world_fail "the window did not open"
  waits 15 xdotool search --onlyvisible --name '^Sarvo$' >/dev/null || world_fail "no window"
  win=$(xdotool search --onlyvisible --name '^Sarvo$' | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/win_/' | tr 'A-Z' 'a-z')"
  xdotool windowfocus --sync "$win"
}

# Types the e-mail and password into the sign-in form; sign_in_submit sends it.
sign_in_type() {
  xdotool type --delay 25 "$email"
  xdotool key Tab
  xdotool type --delay 25 "$password"
}
sign_in_submit() {
  xdotool key Return
  waits 30 traced "trace screen 2 Set up syncing" || world_fail "the sign-in did not reach the set-up"
}
