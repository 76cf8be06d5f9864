# Shared by the GUI tests: sourced after each has set $artifacts and the name of
# its work folder, $work_name. Gives the work folder $work, the processes to end
# ($pids), fail (with the wallet's log and, once $failure_shot is set, a
# screenshot), step, and the waits on events.
mkdir -p "$artifacts"
work=$(mktemp -d "/tmp/$work_name-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [[ -n ${failure_shot:-} ]] && import -window root "$failure_shot" 2>/dev/null && echo "screenshot: $failure_shot"
  [[ -f $work/wallet.log ]] && sed 's/^/  wallet: /' "$work/wallet.log"
  exit 1
}
step() { echo "-- $*"; }

# Polls a command for up to $1 tenths of a second.
wait_for() {
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
# A window manager has taken the screen (xprop itself succeeds either way).
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
# Checks for a while that a command keeps holding: for what must not happen.
keeps() {
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || return 1; sleep 0.1; done
}
