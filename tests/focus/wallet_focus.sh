#!/usr/bin/env bash
# The real wallet hands the focus over around extension requests: on an X
# display with openbox (ctest runs this under xvfb-run, dbus-run-session and
# with_desktop.sh), a stand-in browser window, requests sent to the wallet's
# extension socket, and a preloaded probe answering for the user.
#   wallet_focus.sh <quorlane> <answer-probe.so> <quorlane_focus_peer>
set -uo pipefail
exe=$1 probe=$2 peer=$3
# The work folder, cleanup, fail, step and the waits come from the GUI tests' helpers;
# nothing here leaves a screenshot, so the artifacts folder is only a place to exist.
artifacts=${TMPDIR:-/tmp} work_name=quorlane-focus
source "$(dirname "$0")/../gui/common.sh"
active_is() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
hidden() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q _NET_WM_STATE_HIDDEN; }
gone() { ! xwininfo -id "$1" >/dev/null 2>&1; }
activate() { xdotool windowactivate "$1" 2>/dev/null; wait_for 150 active_is "$1"; }

# A stand-in browser: starts it and sets $browser_pid and $browser (its window).
start_browser() {
  coproc BROWSER { exec "$peer" "$1"; }
  browser_pid=$BROWSER_PID
  pids+=("$browser_pid")
  read -r -t 30 hex <&"${BROWSER[0]}" || fail "the stand-in browser did not map its window"
  browser=$((hex))
}

# Sends one request frame to the extension socket in the background; the
# reply lands in $work/$2.
request() {
  python3 - "$work/home/.quorlane/extension.sock" "$1" >"$work/$2" 2>&1 <<'PY' &
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
body = sys.argv[2].encode()
s.sendall(struct.pack('<I', len(body)) + body)
def take(n):
    b = b''
    while len(b) < n:
        chunk = s.recv(n - len(b))
        if not chunk:
            raise SystemExit('connection closed')
        b += chunk
    return b
(n,) = struct.unpack('<I', take(4))
print(take(n).decode())
PY
  pids+=($!)
}
replied() { [[ -s $work/$1 ]]; }
expect_reply() {
  wait_for 300 replied "$1" || fail "no reply to $1"
  grep -qF -- "$2" "$work/$1" || fail "reply to $1 is $(cat "$work/$1"), expected $2"
}
# The probe refuses every request the page has seen, as a user would.
answer() {
  rm -f "$work/probe/answered"
  touch "$work/probe/answer"
  wait_for 900 test -s "$work/probe/answered" || fail "the probe did not answer"
  [[ $(cat "$work/probe/answered") =~ ^[1-9] ]] || fail "the probe saw no request to answer ($(cat "$work/probe/answered"))"
}

mkdir -p "$work/home" "$work/config" "$work/probe"
HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
  QUORLANE_FOCUS_DIR=$work/probe LD_PRELOAD=$probe "$exe" >"$work/wallet.log" 2>&1 &
wallet_pid=$!
pids+=($wallet_pid)
wait_for 600 test -e "$work/probe/ready" || fail "the page did not load (probe: $(cat "$work/probe/failed" 2>/dev/null))"
wait_for 100 test -S "$work/home/.quorlane/extension.sock" || fail "no extension socket"
wallet=$(xdotool search --onlyvisible --name '^Quorlane$' | head -1)
[[ -n $wallet ]] || fail "no wallet window"
connect='{"type":"connect","origin":"https://site.example"}'

step "a request from the browser raises the minimised wallet and hands the focus back"
start_browser "Browser"
activate "$browser" || fail "the browser window did not become active"
xdotool windowminimize "$wallet"
wait_for 150 hidden "$wallet" || fail "the wallet did not minimise"
request "$connect" connect1
wait_for 150 active_is "$wallet" || fail "the wallet was not raised (active: $(xdotool getactivewindow))"
hidden "$wallet" && fail "the wallet is active but still minimised"
answer
expect_reply connect1 '{"error":"refused by the test"}'
wait_for 150 active_is "$browser" || fail "the focus did not go back to the browser (active: $(xdotool getactivewindow))"

step "a request refused at once leaves the wallet and the focus alone"
xdotool windowminimize "$wallet"
wait_for 150 hidden "$wallet" || fail "the wallet did not minimise"
activate "$browser" || fail "the browser window did not become active"
request '{"type":"sendTx","origin":"https://site.example","to":"qs1x","amount":1}' refused
expect_reply refused 'origin not connected'
keeps 10 active_is "$browser" || fail "the focus left the browser"
hidden "$wallet" || fail "the wallet was raised for a refused request"

step "with the wallet itself in front, the focus stays with it"
activate "$wallet" || fail "the wallet window did not become active"
request "$connect" connect2
answer
expect_reply connect2 '{"error":"refused by the test"}'
keeps 10 active_is "$wallet" || fail "the focus left the wallet (active: $(xdotool getactivewindow))"

step "a browser that quits while the request waits leaves nothing to hand back"
activate "$browser" || fail "the browser window did not become active"
request "$connect" connect3
wait_for 150 active_is "$wallet" || fail "the wallet was not raised"
kill "$browser_pid"
wait "$browser_pid" 2>/dev/null
wait_for 100 gone "$browser" || fail "the browser window stayed"
answer
expect_reply connect3 '{"error":"refused by the test"}'
kill -0 "$wallet_pid" 2>/dev/null || fail "the wallet went away"

step "the next browser gets its focus back as before"
start_browser "Browser again"
activate "$browser" || fail "the new browser window did not become active"
request "$connect" connect4
wait_for 150 active_is "$wallet" || fail "the wallet was not raised"
answer
expect_reply connect4 '{"error":"refused by the test"}'
wait_for 150 active_is "$browser" || fail "the focus did not go back to the new browser"

grep -qi 'x error\|BadWindow\|Gdk-\(WARNING\|CRITICAL\)' "$work/wallet.log" && fail "X errors in the wallet's output"
kill -TERM "$wallet_pid"
wait_for 150 bash -c "! kill -0 $wallet_pid" || fail "the wallet did not quit on SIGTERM"
echo "focus hand-over test passed"
