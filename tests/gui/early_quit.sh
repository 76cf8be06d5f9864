#!/usr/bin/env bash
# Quitting the real wallet before its page has loaded still runs the exit
# steps: the PAC setting an earlier run left is taken back. A preloaded probe
# keeps the page from loading (ctest runs this through xvfb-run -a
# dbus-run-session).
#   early_quit.sh <quorlane> <hold-page-probe.so> <artifacts-dir>
set -uo pipefail
exe=$1 probe=$2 artifacts=$3
work_name=quorlane-early-quit
source "$(dirname "$0")/common.sh"

openbox >/dev/null 2>&1 &
pids+=($!)
wait_for 600 wm_ready || fail "no window manager"

# Left by an earlier run: the wallet's PAC file set in KDE's proxy settings.
mkdir -p "$work/home" "$work/config"
printf '[Proxy Settings]\nProxyType=2\nProxy Config Script=http://127.0.0.1:17350/.quorlane/proxy.pac\n' \
  >"$work/config/kioslaverc"

HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 LD_PRELOAD=$probe \
  "$exe" >"$work/wallet.log" 2>&1 &
wallet=$!
pids+=($wallet)
wait_for 600 xdotool search --onlyvisible --name '^Quorlane$' || fail "no wallet window"
failure_shot=$artifacts/gui-early-quit-failure.png

step "quit while the page has not loaded"
kill -TERM "$wallet"
wait_for 150 bash -c "! kill -0 $wallet" || fail "the wallet did not quit on SIGTERM"
wait "$wallet"
status=$?
((status == 0)) || fail "the wallet exited with status $status"
# The setup hook runs once the page has loaded; it must not have run here.
grep -q 'extension IPC listening' "$work/wallet.log" && fail "the page loaded after all"
grep -qx '\[quorlane\] removed PAC proxy settings' "$work/wallet.log" || fail "the exit steps did not run"
grep -qx 'ProxyType=0' "$work/config/kioslaverc" ||
  fail "the PAC setting stayed: $(tr '\n' ' ' <"$work/config/kioslaverc")"
echo "gui early quit test passed"
