#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing the windows
# (ctest starts it under xvfb-run). Window managers decide focus; without one,
# nothing answers _NET_ACTIVE_WINDOW.
#   with_desktop.sh <command> [args...]
set -uo pipefail
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null; wait $wm 2>/dev/null' EXIT
# A window manager has taken the screen (xprop itself succeeds either way).
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# On a busy machine openbox can take well over ten seconds to take the screen.
for ((i = 0; i < 600; i++)); do
  wm_ready && break
  kill -0 $wm 2>/dev/null || { echo "FAIL: openbox exited"; exit 1; }
  sleep 0.1
done
wm_ready || { echo "FAIL: no window manager"; exit 1; }
"$@"
