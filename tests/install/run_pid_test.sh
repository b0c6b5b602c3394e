#!/usr/bin/env bash
# run.pid of an installed suite: after a stop it names no process, so the README's stop command run
# again signals nothing (nor does it signal a process whose pid a stale run.pid holds); a start that
# cannot make run.pid says so and fails; a start by hand as another user than the installation's is
# refused. Run by root, the installation is made for another user, as an operator deploys it.
#   run_pid_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_begin "$0" "$@"
inst_installed runpid
inst_up

# The README's stop command, for this installation.
stop_line=$(grep -m1 -E '^ +cd /opt/zeltra && pid=\$\(cat run.pid\)' "$root/README.md" | sed 's/^ *//') ||
  { echo "FAIL: no stop command in README.md"; exit 1; }
readme_stop() { inst_as sh -c "${stop_line//\/opt\/zeltra/$prefix}"; }
foreign_root=0
[ "$inst_user" = "$(id -un)" ] || foreign_root=1

daemon=$(tr -dc 0-9 <"$prefix/run.pid")
check "run.pid names the running ztprocess" test "$(cat "/proc/$daemon/comm" 2>/dev/null)" = ztprocess
readme_stop || true
check "the README's stop command stops the suite" wait_for not inst_suite_alive
check "a stopped suite's run.pid names no process" not grep -q '[0-9]' "$prefix/run.pid"
if [ "$foreign_root" = 1 ]; then
  check "run.pid stays in root's folder, emptied" test -f "$prefix/run.pid"
fi

# A bystander of the same user, as one that later took the old pid would be: the stop command may
# signal it.
inst_as sh -c 'echo $$ >"$1"; exec sleep 60' sh "$prefix/log/bystander.pid" &
bystander_shell=$!
wait_for test -s "$prefix/log/bystander.pid"
bystander=$(cat "$prefix/log/bystander.pid")
check "the bystander is the user's own" test "$(stat -c %U "/proc/$bystander")" = "$inst_user"
readme_stop 2>/dev/null || true
check "a second stop command signals nothing" kill -0 "$bystander"
inst_as sh -c 'echo "$1" >"$2/run.pid"' sh "$bystander" "$prefix"
readme_stop 2>/dev/null || true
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

  # Root by hand, in the user's installation.
  rc=0
  (cd "$prefix" && exec ./ztprocess </dev/null >"$work/as-root.out" 2>&1) || rc=$?
  check "a start by root is refused" test "$rc" -ne 0
  check "the refusal names the user to run as" grep -q "runs as $inst_user" "$work/as-root.out"
  sleep 0.5
  check "nothing was started by root" not inst_suite_alive
  for f in run.pid ztprocess.log; do
    check "$f is still $inst_user's" test "$(stat -c %U "$prefix/$f")" = "$inst_user"
  done
  check "root left no file of its own in the user's folders" \
    test -z "$(find "$prefix/config" "$prefix/log" "$prefix/temp" "$prefix/notify" -user root -print -quit)"
else
  echo "SKIP: run.pid in a folder its user cannot write, and a start by another user, need root"
fi

# After all that, the suite still starts and stops as the README says.
inst_start "$prefix" || true
check "the suite starts again" inst_listening "$login_port"
readme_stop || true
check "and stops" wait_for not inst_suite_alive

if [ "$failures" -ne 0 ]; then
  echo "--- ztprocess.log"; cat "$prefix/ztprocess.log" 2>/dev/null || true
  echo "--- ztprocess.out"; cat "$prefix/log/ztprocess.out" 2>/dev/null || true
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
