#!/usr/bin/env bash
# Stopping and starting an installed suite by the README's commands: the stop command returns once the
# suite has ended, so a start right after it runs the suite; a start while a stop is still going on is
# refused and says so; after a stop run.pid names no process, so the stop command run again signals
# nothing (nor does it signal a process whose pid a stale run.pid holds); a start that cannot make
# run.pid says so and fails; a start by root from a terminal is refused there and leaves nothing that
# keeps the installation's user from starting it. Run by root, the installation is made for another
# user, as an operator deploys it.
#   run_pid_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_begin "$0" "$@"
inst_installed runpid
inst_up

# The README's commands, for this installation.
readme_line() {  # regex: the first indented README line that matches, /opt/zeltra made this prefix
  local line
  line=$(grep -m1 -E "$1" "$root/README.md" | sed 's/^ *//') || { echo "FAIL: no line $1 in README.md" >&2; exit 1; }
  echo "${line//\/opt\/zeltra/$prefix}"
}
stop_line=$(readme_line '^ +/opt/zeltra/stop-suite$')
# The by-hand start as the suite's user, and the one from root, which names the user.
start_line=$(grep -o -m1 "by hand as the suite's user, \`[^\`]*\`" "$root/README.md" | sed 's/.*`\(.*\)`/\1/')
start_line=${start_line//\/opt\/zeltra/$prefix}
check "the README gives a start by hand" test -n "$start_line"
readme_stop() { inst_as sh -c "$stop_line"; }
readme_start() { inst_term_as "$start_line"; }  # from a terminal, as the operator types it
foreign_root=0
[ "$inst_user" = "$(id -un)" ] || foreign_root=1
program_pid() { pgrep -x "$1" | head -n 1; }

daemon=$(tr -dc 0-9 <"$prefix/run.pid")
check "run.pid names the running ztprocess" test "$(cat "/proc/$daemon/comm" 2>/dev/null)" = ztprocess

# --- the stop command waits for the end ----------------------------------------------------------------
# A program that holds the stop (stopped by SIGSTOP: its SIGUSR2 waits) keeps the command waiting.
repeater=$(program_pid ztrepeater)
kill -STOP "$repeater"
readme_stop >"$work/stop.out" 2>&1 &
stopper=$!
check "the stop has begun" wait_for inst_stopping
check "the stop command waits while a program has not ended" kill -0 "$stopper"
kill -CONT "$repeater"
rc=0
wait "$stopper" || rc=$?
check "the stop command succeeds" test "$rc" = 0
check "it says the suite has stopped" grep -q "stop-suite: the suite of .* has stopped" "$work/stop.out"
check "nothing of the suite runs when it returns" not inst_suite_alive
check "a stopped suite's run.pid names no process" not grep -q '[0-9]' "$prefix/run.pid"
if [ "$foreign_root" = 1 ]; then
  check "run.pid stays in root's folder, emptied" test -f "$prefix/run.pid"
fi

# --- a restart by hand ---------------------------------------------------------------------------------
rc=0
readme_start >"$work/start.out" 2>&1 || rc=$?
check "a start right after the stop succeeds" test "$rc" = 0
check "and runs the suite" inst_link_up
rc=0
readme_stop >"$work/stop.out" 2>&1 || rc=$?
check "and the stop command stops it again" test "$rc:$(inst_suite_alive && echo alive)" = 0:
readme_start >"$work/start.out" 2>&1 || true
check "the suite runs again" inst_link_up

# A start while the stop goes on (SIGUSR2 sent by hand, a program holding the stop) is refused on the
# terminal, and starts nothing; once the stop is over a start goes ahead.
daemon=$(tr -dc 0-9 <"$prefix/run.pid")
repeater=$(program_pid ztrepeater)
kill -STOP "$repeater"
kill -USR2 "$daemon"
check "the stop has begun" wait_for inst_stopping
: >"$prefix/ztprocess.log"
rc=0
readme_start >"$work/early.out" 2>&1 || rc=$?
check "a start during the stop fails" test "$rc" = 1
check "and says why on the terminal" grep -q "the copy of this daemon that runs as PID $daemon is stopping: nothing is started" "$work/early.out"
check "and in the log" grep -q "is stopping: nothing is started" "$prefix/ztprocess.log"
check "it launched nothing" not grep -q 'launched sub process' "$prefix/ztprocess.log"
kill -CONT "$repeater"
check "the stopping copy ends" wait_up_to 60 not inst_suite_alive
readme_start >"$work/start.out" 2>&1 || true
check "a start after it runs the suite" inst_link_up
readme_stop >/dev/null 2>&1 || true

# --- a stop command that finds nothing to stop -----------------------------------------------------------
# A bystander of the same user, as one that later took the old pid would be: the stop command may
# signal it.
inst_as sh -c 'echo $$ >"$1"; exec sleep 60' sh "$prefix/log/bystander.pid" &
bystander_shell=$!
wait_for test -s "$prefix/log/bystander.pid"
bystander=$(cat "$prefix/log/bystander.pid")
check "the bystander is the user's own" test "$(stat -c %U "/proc/$bystander")" = "$inst_user"
rc=0
readme_stop >"$work/again.out" 2>&1 || rc=$?
check "a second stop command signals nothing" kill -0 "$bystander"
check "and says the suite is not running" test "$rc:$(grep -c 'is not running' "$work/again.out")" = 0:1
inst_as sh -c 'echo "$1" >"$2/run.pid"' sh "$bystander" "$prefix"
readme_stop >/dev/null 2>&1 || true
check "a stale pid in run.pid is not signalled" kill -0 "$bystander"
kill "$bystander" 2>/dev/null || true
wait "$bystander_shell" 2>/dev/null || true
inst_as sh -c ': >"$1/run.pid"' sh "$prefix"

start_as_user() {  # output file: ztprocess started by hand as the README says; its exit status
  inst_as sh -c 'cd "$1" && exec ./ztprocess </dev/null >"$2" 2>&1' sh "$prefix" "$1"
}

if [ "$foreign_root" = 1 ]; then
  # Root deleted run.pid; the user cannot make it again in root's folder.
  rm -f "$prefix/run.pid"
  : >"$prefix/ztprocess.log"
  rc=0
  start_as_user "$prefix/log/no-pid.out" || rc=$?
  check "a start without run.pid fails" test "$rc" -ne 0
  check "it names run.pid and the reason" grep -q "$prefix/run.pid cannot be opened for writing (Permission denied)" "$prefix/log/no-pid.out"
  check "the log says it too" grep -q "run.pid cannot be opened for writing" "$prefix/ztprocess.log"
  sleep 0.5
  check "nothing was started" not grep -q 'launched sub process' "$prefix/ztprocess.log"
  check "no ztprocess runs" not inst_suite_alive
  touch "$prefix/run.pid"
  chown "$inst_user" "$prefix/run.pid"

  # Root by hand, in the user's installation, from a terminal as the README's start reads.
  rm -f "$prefix/log/ztprocess.out"
  root_start=$(sed 's/.*&& //' <<<"$start_line")  # the start itself, without the cd
  rc=0
  inst_term "cd '$prefix' && $root_start" >"$work/as-root.out" 2>&1 || rc=$?
  check "a start by root is refused" test "$rc" = 1
  check "the refusal names the user to run as, on the terminal" grep -q "runs as $inst_user" "$work/as-root.out"
  sleep 0.5
  check "nothing was started by root" not inst_suite_alive
  for f in run.pid ztprocess.log; do
    check "$f is still $inst_user's" test "$(stat -c %U "$prefix/$f")" = "$inst_user"
  done
  check "root left no file of its own in the user's folders" \
    test -z "$(find "$prefix/config" "$prefix/log" "$prefix/temp" "$prefix/notify" -user root -print -quit)"
  rc=0
  readme_start >"$work/user.out" 2>&1 || rc=$?
  check "the user's start after it succeeds" test "$rc" = 0
  check "and runs the suite" inst_link_up
  check "the daemon's output goes to log/ztprocess.out, the user's" \
    test "$(stat -c %U "$prefix/log/ztprocess.out" 2>&1)" = "$inst_user"
  check "which holds it" grep -q "loadServerConfig" "$prefix/log/ztprocess.out"
  readme_stop >/dev/null 2>&1 || true
else
  echo "SKIP: run.pid in a folder its user cannot write, and a start by another user, need root"
fi

# After all that, the suite still starts and stops as the README says.
inst_start "$prefix" || true
check "the suite starts again" inst_listening "$login_port"
readme_stop || true
check "and stops" not inst_suite_alive

if [ "$failures" -ne 0 ]; then
  for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done
  echo "--- ztprocess.log"; cat "$prefix/ztprocess.log" 2>/dev/null || true
  echo "--- ztprocess.out"; cat "$prefix/log/ztprocess.out" 2>/dev/null || true
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
