#!/usr/bin/env bash
# The real wallet window used as a desktop window: its buttons, maximise and
# restore, tooltips, resizing by the edges, a double click on the title bar and
# the Tab order, driven with xdotool under Xvfb and openbox (ctest runs this
# through xvfb-run -a dbus-run-session). The window's state comes from the X
# server; the page's state from a preloaded probe that runs scripts in it.
#   window.sh <quorlane> <page-probe.so> <artifacts-dir>
set -uo pipefail
exe=$1 probe=$2 artifacts=$3
work_name=quorlane-window
source "$(dirname "$0")/common.sh"

# Presses at one point, drags to another and lets go there; true once the window has the geometry
# $5. The pointer waits half-way until the window manager's resize has started, and lets go as soon
# as it is at the end: while the button is held, the window manager applies each step of a resize
# only once the wallet has drawn the one before (on a busy machine that takes seconds, and the
# window manager waits up to 8 s), but on the release it applies where the pointer ended.
drag() {
  local before
  geometry
  before="$gx $gy $gw $gh"
  xdotool mousemove "$1" "$2" mousedown 1
  for ((i = 0; i < 50; i++)); do
    xdotool mousemove $((($1 + $3) / 2 + i % 2)) $((($2 + $4) / 2))
    geometry
    [[ "$gx $gy $gw $gh" != "$before" ]] && break
    sleep 0.1
  done
  xdotool mousemove "$3" "$4" mouseup 1
  wait_for 100 geometry_is "$5"
}
# Moves the pointer to a point of the page and waits until the page has seen it move there. A
# drag's release reaches the window manager, which then lets the pointer go; until it has, a press
# would go to it, not to the wallet. Needs the page's counter of moves (count_pointer_moves).
pointer_with_page() {
  local seen
  seen=$(page "window.__pointerMoves") || return 1
  for ((j = 0; j < 50; j++)); do
    xdotool mousemove $(($1 + j % 2)) "$2"
    page_is "window.__pointerMoves > $seen" true && return 0
  done
  return 1
}
count_pointer_moves() {
  page "window.__pointerMoves = 0;
    document.addEventListener('mousemove', () => { window.__pointerMoves++; }, true); true" >/dev/null
}

# Runs a script in the page and prints its value.
page() {
  rm -f "$work/probe/answer"
  printf '%s' "$1" >"$work/probe/request.tmp" && mv "$work/probe/request.tmp" "$work/probe/request"
  wait_for 100 test -f "$work/probe/answer" || { echo "probe: no answer"; return 1; }
  cat "$work/probe/answer"
}
page_is() { [[ $(page "$1") == "$2" ]]; }
# The centre of an element's box, in screen coordinates (the window's origin plus the page's).
centre() {
  local xy
  xy=$(page "(() => { const r = document.querySelector('$1').getBoundingClientRect();
    return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })()") || return 1
  read -r cx cy <<<"$xy"
  geometry
  echo $((gx + cx)) $((gy + cy))
}
click_on() {
  local at
  at=$(centre "$1") || fail "no $1 on the page"
  xdotool mousemove ${at% *} ${at#* } click 1
}

geometry() {
  read -r gx gy gw gh < <(xwininfo -id "$win" |
    awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
         END {print x, y, w, h}')
}
geometry_is() { geometry; [[ "$gx $gy $gw $gh" == "$1" ]]; }
state() { xprop -id "$win" _NET_WM_STATE 2>/dev/null; }
maximized() { state | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
restored() { ! state | grep -q -e _NET_WM_STATE_MAXIMIZED -e _NET_WM_STATE_HIDDEN; }
minimized() { state | grep -q _NET_WM_STATE_HIDDEN; }
# GTK shows a tooltip in a window of its own, typed as one for the window manager.
tooltip_shown() {
  local id
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP && return 0
  done
  return 1
}
no_tooltip() { ! tooltip_shown; }
# The window buttons of the screen on show: at 1000 px and more their group is painted, so its
# box holds more than the screen's background colour.
buttons_painted() {
  local box colours
  box=$(page "(() => { const s = [...document.querySelectorAll('.login-screen, .app')].find((e) => !e.classList.contains('hidden'));
    const r = s.querySelector('.titlebar-controls').getBoundingClientRect();
    return Math.round(r.width) + 'x' + Math.round(r.height) + '+' + Math.round(r.left) + '+' + Math.round(r.top); })()") ||
    return 1
  import -window "$win" "$work/buttons.png" 2>/dev/null || return 1
  colours=$(convert "$work/buttons.png" -crop "$box" +repage -format '%k' info:) || return 1
  ((colours > 3))
}

openbox >/dev/null 2>&1 &
pids+=($!)
wait_for 600 wm_ready || fail "no window manager"

mkdir -p "$work/home" "$work/config" "$work/probe"
HOME=$work/home XDG_CONFIG_HOME=$work/config GSETTINGS_BACKEND=keyfile NO_AT_BRIDGE=1 \
  QUORLANE_PAGE_PROBE=$work/probe LD_PRELOAD=$probe "$exe" >"$work/wallet.log" 2>&1 &
pids+=($!)

wait_for 600 xdotool search --onlyvisible --name '^Quorlane$' || fail "no wallet window"
win=$(xdotool search --onlyvisible --name '^Quorlane$' | head -1)
failure_shot=$artifacts/gui-window-failure.png
first_screen="[...document.querySelectorAll('.login-screen')].filter((e) => !e.classList.contains('hidden')).map((e) => e.id).join()"
wait_for 600 page_is "document.body.style.opacity === '1' && $first_screen !== ''" true ||
  fail "the page showed no start screen: $(page "$first_screen")"
import -window root "$artifacts/gui-window-start.png" && echo "screenshot: $artifacts/gui-window-start.png"
geometry
[[ "$gw $gh" == "1000 700" ]] || fail "the window is ${gw}x${gh}, not 1000x700"

step "window buttons on the start screen, out of the Tab order"
buttons_painted || fail "the window buttons are not painted on the start screen"
geometry
xdotool mousemove $((gx + 60)) $((gy + gh / 2)) click 1
# A key pressed before the click has given the page the keyboard focus goes nowhere.
wait_for 50 page_is "document.hasFocus()" true || fail "a click on the page gave it no keyboard focus"
xdotool key Tab
focused="(() => { const a = document.activeElement; return a === document.body ? '' : (a.id || a.className); })()"
wait_for 50 page_is "($focused) !== ''" true || fail "Tab moved the focus nowhere"
[[ $(page "document.activeElement.classList.contains('tb-btn')") == false ]] ||
  fail "Tab starts on a window button ($(page "$focused"))"

step "maximise in one click: Restore follows, the old tooltip goes"
xdotool mousemove $(centre '.login-screen:not(.hidden) .tb-maximize')
wait_for 50 tooltip_shown || fail "hovering Maximize shows no tooltip"
xdotool click 1
wait_for 50 maximized || fail "one click on Maximize did not maximise: $(state)"
wait_for 50 page_is "document.querySelector('.login-screen:not(.hidden) .tb-maximize').title" Restore ||
  fail "the button does not offer Restore: $(page "document.querySelector('.tb-maximize').title")"
wait_for 50 no_tooltip || fail "the Maximize tooltip stayed after maximising"
wait_for 50 page_is "document.querySelector('.login-screen:not(.hidden) .tb-maximize').matches(':hover')" false ||
  fail "the button that moved away from the pointer still shows its hover"
import -window root "$artifacts/gui-window-maximized.png" && echo "screenshot: $artifacts/gui-window-maximized.png"

step "restore in one click"
xdotool mousemove $(centre '.login-screen:not(.hidden) .tb-maximize') click 1
wait_for 50 restored || fail "one click on Restore did not restore: $(state)"
wait_for 50 page_is "document.querySelector('.login-screen:not(.hidden) .tb-maximize').title" Maximize ||
  fail "the button does not offer Maximize again"
wait_for 50 geometry_is "$gx $gy 1000 700" || fail "restored to ${gw}x${gh}"

step "a double click on the title bar maximises and restores"
geometry
xdotool mousemove $((gx + 200)) $((gy + 20)) click --repeat 2 --delay 80 1
wait_for 50 maximized || fail "a double click on the title bar did not maximise"
# The next double click toggles what the wallet knows of its window: wait until the
# page has been told, as after the button.
wait_for 50 page_is "document.querySelector('.login-screen:not(.hidden) .tb-maximize').title" Restore ||
  fail "after the double click the button does not offer Restore"
# Far from the first one's presses, so that GTK does not count these as its third and fourth.
xdotool mousemove 400 20 click --repeat 2 --delay 80 1
wait_for 50 restored || fail "a double click on the title bar did not restore"
wait_for 50 geometry_is "$gx $gy 1000 700" || fail "restored to ${gw}x${gh}"
xdotool mousemove $((gx + 200)) $((gy + 20)) click 1
keeps 10 restored || fail "a single click on the title bar maximised"

step "minimise leaves no tooltip behind"
xdotool mousemove $(centre '.login-screen:not(.hidden) .tb-minimize')
wait_for 50 tooltip_shown || fail "hovering Minimize shows no tooltip"
xdotool click 1
wait_for 50 minimized || fail "Minimize did not minimise"
wait_for 50 no_tooltip || fail "the Minimize tooltip stayed after minimising"
xdotool windowactivate "$win" 2>/dev/null
wait_for 50 restored || fail "the window did not come back"
# The pointer has not moved: the window comes back without the tooltip it had when it went.
keeps 20 no_tooltip || fail "the Minimize tooltip came back with the window"

step "resize from every edge and corner"
# Each row: a point of the window's edge band (from its left and top, - counting from the right
# or bottom), how far the pointer drags, and the geometry that follows from the one before.
# Each drag starts from a pointer the page has seen, 60 px inside the point pressed.
count_pointer_moves
geometry
x=$gx y=$gy w=$gw h=$gh
while read -r name px py dx dy ex ey ew eh; do
  geometry
  ((px < 0)) && px=$((gw + px))
  ((py < 0)) && py=$((gh + py))
  x=$((x + ex)) y=$((y + ey)) w=$((w + ew)) h=$((h + eh))
  pointer_with_page $((gx + (px < gw / 2 ? px + 60 : px - 60))) $((gy + (py < gh / 2 ? py + 60 : py - 60))) ||
    fail "the page did not get the pointer back before the $name drag"
  drag $((gx + px)) $((gy + py)) $((gx + px + dx)) $((gy + py + dy)) "$x $y $w $h" ||
    fail "dragging the $name edge gave $gx $gy ${gw}x${gh}, not $x $y ${w}x${h}"
done <<'EOF'
right      -2   350  40   0    0   0   40   0
bottom     500  -2   0    30   0   0   0    30
left       1    350  -40  0    -40 0   40   0
top        500  1    0    -30  0   -30 0    30
top-left   2    2    20   20   20  20  -20  -20
top-right  -2   2    -20  20   0   20  -20  -20
bottom-left 2   -2   20   -20  20  0   -20  -20
bottom-right -2 -2   -20  -20  0   0   -20  -20
EOF
pointer_with_page $((gx + 300)) $((gy + 300)) || fail "the page did not get the pointer back after the drags"
xdotool mousemove $((gx + 300)) $((gy + 300)) mousedown 1 mousemove $((gx + 340)) $((gy + 340)) mouseup 1
keeps 10 geometry_is "$x $y $w $h" || fail "a drag inside the page resized or moved the window"

step "window buttons on the recovery-phrase page"
xdotool windowsize "$win" 1000 700
wait_for 50 geometry_is "$gx $gy 1000 700" || fail "could not size the window back"
if page_is "document.getElementById('setup-screen').classList.contains('hidden')" false; then
  click_on '#btn-setup-skip'
fi
# The login screen waits for the node, which a busy machine starts in tens of seconds.
wait_for 900 page_is "document.getElementById('login-actions').classList.contains('hidden')" false ||
  fail "no wallet buttons on the login screen"
click_on '#btn-create-wallet'
wait_for 50 page_is "document.getElementById('login-page-create').classList.contains('hidden')" false ||
  fail "the create page did not come"
click_on '#new-wallet-name'
wait_for 50 page_is "document.activeElement.id" new-wallet-name || fail "the name field took no focus"
xdotool type --delay 20 window-test
click_on '#btn-login-submit'
wait_for 150 page_is "document.getElementById('login-page-mnemonic').classList.contains('hidden')" false ||
  fail "the recovery phrase did not come"
wait_for 50 page_is "document.querySelectorAll('#mnemonic-words .mnemonic-cell').length > 0" true ||
  fail "no words on the recovery-phrase page"
import -window root "$artifacts/gui-window-recovery.png" && echo "screenshot: $artifacts/gui-window-recovery.png"
wait_for 30 buttons_painted || fail "the window buttons are not painted on the recovery-phrase page"
echo "gui window test passed"
