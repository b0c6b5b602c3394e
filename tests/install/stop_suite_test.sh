#!/usr/bin/env bash
# stop-suite's answers without a whole installation: a folder with the script, config/ of root (the
# suite's user here) and a stand-in "ztprocess" (a copy of sleep, which SIGUSR2 ends) running there. It says the suite
# is not running, with exit code 0, only when nothing runs: also when the stopped daemon deleted
# run.pid, and also for what a ztprocess of the installation started from files in its subfolders
# (told by the installation's path in their environment), but not for what carries a copy's path; run
# by a user who cannot see the suite's processes it fails and says whom to run it as.
#   stop_suite_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_pidns_or_skip "$0" "$@"
if [ "$(id -u)" -ne 0 ] || [ "$inst_user" = "$(id -un)" ]; then
  echo "SKIP: needs root and a second user"
  exit 77
fi

work=$(inst_workdir stop-suite)
trap 'kill "${daemon:-}" 2>/dev/null || true; kill -KILL ${tagged_pids:-} 2>/dev/null || true; rm -rf "$work"' EXIT
dir="$work/zeltra suite"
mkdir -p "$dir/config"
install -m 0755 "$root/dist/stop-suite" "$dir/stop-suite"
cp "$(command -v sleep)" "$dir/ztprocess"

stop() {  # user: stop-suite run as root or as another user; its output in $out, exit code in $rc
  rc=0
  if [ "$1" = root ]; then
    out=$("$dir/stop-suite" 2>&1) || rc=$?
  else
    out=$(inst_as "$dir/stop-suite" 2>&1) || rc=$?
  fi
}
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
start_daemon() {  # the stand-in, run as root, named in run.pid; left to this namespace's init, as a daemon
  daemon=$(cd "$dir" && { ./ztprocess 600 </dev/null >/dev/null 2>&1 & echo $!; })
  wait_for test "$(cat "/proc/$daemon/comm" 2>/dev/null)" = ztprocess
  echo "$daemon" >"$dir/run.pid"
}

# A stopped daemon that could delete run.pid did so.
rm -f "$dir/run.pid"
stop root
check "without run.pid: not running, exit code 0" test "$rc" = 0
check "and says so" grep -q "is not running" <<<"$out"

start_daemon
stop "$inst_user"
check "a user who cannot see the daemon fails" test "$rc" = 1
check "and names whom to run it as" grep -q "as root" <<<"$out"
check "and does not say the suite is not running" not grep -q "is not running" <<<"$out"
check "the daemon still runs" alive "$daemon"

stop root
check "root stops it" test "$rc:$(grep -c 'has stopped' <<<"$out")" = 0:1
check "the daemon has ended" wait_for not alive "$daemon"

# --- what a ztprocess of the installation started, wherever its file lies --------------------------------
real=$(cd "$dir" && pwd -P)

# Run from a program of the suite, stop-suite carries the suite's identity itself: what it runs to look
# is none of the suite's programs.
stop_as_program() {
  rc=0
  out=$(ZTPROCESS_INSTALLATION=$real ZTPROCESS_RUN=1.1 ZTPROCESS_PROGRAM=ztlogin "$dir/stop-suite" 2>&1) || rc=$?
}
stop_as_program
check "with the suite's identity and nothing running: not running, exit code 0" test "$rc" = 0
start_daemon
stop_as_program
check "with the suite's identity it stops the suite" test "$rc:$(grep -c 'has stopped' <<<"$out")" = 0:1
check "the daemon has ended" wait_for not alive "$daemon"
mkdir -p "$dir/extra" "$dir/bin/sub"
cp "$(command -v sleep)" "$dir/extra/ign"
printf '#!/bin/sh\ntrap "" TERM USR2\nwhile :; do sleep 1; done\n' >"$dir/bin/sub/trapper"
chmod 0755 "$dir/bin/sub/trapper"
tagged_pids=
start_tagged() {  # installation program command...: started as ztprocess starts it; its pid in $tagged
  local installation=$1 program=$2
  shift 2
  tagged=$(cd "$dir" && { ZTPROCESS_INSTALLATION=$installation ZTPROCESS_RUN=1.1 ZTPROCESS_PROGRAM=$program \
    "$@" </dev/null >/dev/null 2>&1 & echo $!; })
  tagged_pids="$tagged_pids $tagged"
}

start_tagged "$real copy" ztrepeater "$dir/extra/ign" 600
copy_pid=$tagged
rm -f "$dir/run.pid"
stop root
check "what carries a copy's path is not the installation's" test "$rc" = 0
check "and it is left running" alive "$copy_pid"

start_tagged "$real" ign "$dir/extra/ign" 600
ign=$tagged
stop root
check "a binary of a subfolder that still runs fails the stop" test "$rc" = 1
check "and is named" grep -qF "ign (PID $ign)" <<<"$out"
kill -KILL "$ign"
wait_for not alive "$ign"

start_tagged "$real" ztlogin "$dir/bin/sub/trapper"
trapper=$tagged
wait_for test "$(cat "/proc/$trapper/comm" 2>/dev/null)" = trapper
start_daemon
stop root
check "a script of a subfolder that outlives ztprocess fails the stop" test "$rc" = 1
check "and is named with its program" grep -qF "trapper of ztlogin (PID $trapper)" <<<"$out"
check "the daemon has ended" wait_for not alive "$daemon"
stop root
check "a second stop fails as well" test "$rc" = 1
check "and names it again" grep -qF "trapper of ztlogin (PID $trapper)" <<<"$out"
check "and does not say the suite is not running" not grep -q "is not running" <<<"$out"

if [ "$failures" -ne 0 ]; then
  echo "--- last output"; echo "$out"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
