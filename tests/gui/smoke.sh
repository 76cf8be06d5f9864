#!/usr/bin/env bash
# GUI smoke test: the real wallet under Xvfb with openbox and a private D-Bus
# session (run through xvfb-run -a dbus-run-session by ctest).
#   smoke.sh <quorlane> <probe.so> <artifacts-dir> <version the build gave the wallet>
set -uo pipefail
exe=$1 probe=$2 artifacts=$3 version=$4
work_name=quorlane-gui
source "$(dirname "$0")/common.sh"

openbox >/dev/null 2>&1 &
pids+=($!)
wait_for 600 wm_ready || fail "no window manager"

# A loopback server for the page's fetches and the browser window.
mkdir -p "$work/site" "$work/home" "$work/config"
echo ok >"$work/site/ok.txt"
echo '<!doctype html><title>probe page</title><p>outside page</p>' >"$work/site/page.html"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work/site" && exec python3 -m http.server --bind 127.0.0.1 "$port") 2>"$work/site.log" >/dev/null &
pids+=($!)
wait_for 50 python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" || fail "test server did not start"

HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
  QUORLANE_PROBE_OUT=$work/probe.json QUORLANE_PROBE_PORT=$port LD_PRELOAD=$probe \
  "$exe" >"$work/wallet.log" 2>&1 &
wallet=$!
pids+=($wallet)

wait_for 300 test -s "$work/probe.json" || fail "the probe reported nothing"
win=$(xdotool search --onlyvisible --name '^Quorlane$' | head -1)
[[ -n $win ]] || fail "no wallet window"
import -window root "$artifacts/gui-smoke.png" || fail "no screenshot"
echo "screenshot: $artifacts/gui-smoke.png"

python3 - "$work/probe.json" "$(git -C "$(dirname "$0")" rev-parse --short=7 HEAD 2>/dev/null || echo unknown)" \
  "$version" <<'PY' || fail "probe checks"
import json, sys
r = json.load(open(sys.argv[1]))
m, b = r["main"], r["browser"]
checks = [
    ("shell interface present and frozen", m.get("present") and m.get("frozen")),
    ("appVersion is " + sys.argv[3], m.get("version") == sys.argv[3]),
    ("first command round-trips", isinstance(m.get("hash"), str) and len(m["hash"]) >= 7),
    ("unknown command rejects with its text", m.get("unknown") == "Command no_such_command not found"),
    ("listen gives an unlisten function", m.get("unlisten") == "function"),
    ("an event reaches its listener", m.get("event") == {"event": "probe://event", "payload": {"a": 1}}),
    ("no event after unlisten", m.get("afterUnlisten") == 1),
    ("inline script does not run", m.get("inline") is False),
    ("onclick attribute does not run", m.get("onclick") is False),
    ("fetch to another host is blocked", m.get("other") == "blocked"),
    ("fetch to 127.0.0.1 works", m.get("local") == 200),
    ("browse opened the browser window", m.get("browse") == "ok"),
    ("browser page has no shell interface", b and b.get("shell") == "undefined"),
    ("browser page has no command channel", b and b.get("handler") is False),
    ("browser window never loads our scheme", b and b.get("uri", "").startswith("http://127.0.0.1:")),
]
bad = [name for name, ok in checks if not ok]
for name, ok in checks:
    print(("ok   " if ok else "FAIL ") + name)
if bad:
    print(json.dumps(r, indent=2))
    sys.exit(1)
PY
grep -q '"GET /other' "$work/site.log" && fail "the blocked fetch reached the server"

geometry() { xwininfo -id "$win" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
[[ $(geometry) == 1000x700 ]] || fail "window is $(geometry), not 1000x700"
xprop -id "$win" _NET_FRAME_EXTENTS | grep -q '= 0, 0, 0, 0' || fail "window has decorations: $(xprop -id "$win" _NET_FRAME_EXTENTS)"
xdotool windowsize "$win" 300 200
sleep 0.3
read -r w h < <(geometry | tr x ' ')
((w >= 600 && h >= 400)) || fail "window shrank to ${w}x${h}"
bwin=$(xdotool search --onlyvisible --name '^Quorlane Browser$' | head -1)
[[ -n $bwin ]] || fail "no browser window"

# A second start in this session hands over to the running wallet; one in
# another session finds the instance lock taken.
second=$(HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 timeout 20 "$exe" 2>&1)
rc=$?
((rc == 0)) && grep -q 'already running; its window was brought to the front' <<<"$second" ||
  fail "second start (status $rc): $second"
other=$(HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
  timeout 20 dbus-run-session -- "$exe" 2>&1)
rc=$?
((rc == 1)) && grep -q 'Quorlane is already running for this user' <<<"$other" ||
  fail "start from another session (status $rc): $other"
[[ $(xdotool search --onlyvisible --name '^Quorlane$' | wc -l) == 1 ]] || fail "more than one wallet window"
kill -0 "$wallet" || fail "the running wallet went away"

# Quitting goes through the exit path and takes the node with it.
children=$(pgrep -P "$wallet" -d ' ' || true)
kill -TERM "$wallet"
wait_for 150 bash -c "! kill -0 $wallet" || fail "the wallet did not quit on SIGTERM"
wait "$wallet"
status=$?
((status == 0)) || fail "the wallet exited with status $status"
for c in $children; do
  name=$(cat /proc/"$c"/comm 2>/dev/null) && [[ $name == qnd ]] && fail "the node ($c) outlived the wallet"
done
echo "gui smoke test passed"
