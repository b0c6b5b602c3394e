#!/usr/bin/env bash
# Installs the build into a temporary prefix, loads the schema into the private test database through
# setup-database, starts ztprocess from the installed tree and posts one message. Run by root, the
# installation is made for another user, who owns only what the suite writes, and the suite runs as it.
#   install_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../support/installation.sh"
inst_begin "$0" "$@"

work=$(inst_workdir install)
trap 'rm -rf "$work"' EXIT
prefix=$work/zeltra
mode_of() { stat -c %a "$1"; }
key_of() { sed -n 's/^server_key=//p' "$1"; }

# --- the layout --------------------------------------------------------------------------------------
inst_make "$build" "$prefix"
for p in ztprocess ztkernel ztlogin ztrepeater set-server-key setup-database stop-suite; do
  check "$p installed and executable" test -x "$prefix/$p"
done
for d in temp notify public imdata/user frame config db; do check "folder $d" test -d "$prefix/$d"; done
for f in mysql server ztlogin ztkernel ztpush default remote; do check "config/$f.ini" test -f "$prefix/config/$f.ini"; done
check "mysql.ini readable by its owner only" test "$(mode_of "$prefix/config/mysql.ini")" = 600
check "server.ini readable by its owner only" test "$(mode_of "$prefix/config/server.ini")" = 600
check "config/ closed to others" test "$(mode_of "$prefix/config")" = 700
check "no password shipped" grep -qx 'pswd=' "$prefix/config/mysql.ini"
key=$(key_of "$prefix/config/server.ini")
check "the install wrote a random server key" grep -Eqx '[0-9a-f]{32}' <<<"$key"
for p in ztkernel ztlogin ztrepeater; do
  check "program list names the starter of $p" grep -qx "exepath=$prefix/bin/$p" "$prefix/config/server.ini"
  check "starter bin/$p executable" test -x "$prefix/bin/$p"
done
check "schema installed" test -n "$(ls "$prefix"/db/*.sql 2>/dev/null)"
check "demo data installed beside, not in, the schema" test -f "$prefix/db/demo/demo.sql"
check "zt-watch installed" test -x "$prefix/zt-watch"

# --- the systemd unit --------------------------------------------------------------------------------
unit=$prefix/ztprocess.service
check "systemd unit names the prefix" grep -qx "PIDFile=$prefix/run.pid" "$unit"
check "the unit runs as the service user" grep -qx "User=$inst_user" "$unit"
for line in NoNewPrivileges=yes PrivateTmp=yes PrivateDevices=yes ProtectSystem=strict "ReadWritePaths=$prefix" \
  ProtectHome=read-only ProtectKernelTunables=yes ProtectKernelModules=yes ProtectControlGroups=yes; do
  check "unit: $line" grep -qx "$line" "$unit"
done
check "the unit keeps the installation writable and nothing else" test "$(grep -c '^ReadWritePaths=' "$unit")" = 1
# ztprocess gives each of the three programs up to 30 s, one after the other.
check "the unit gives a stop the time ztprocess may take" grep -qx "TimeoutStopSec=100" "$unit"
check "the unit of an install by root tells root to link it" grep -qx "#   systemctl link $unit && systemctl enable --now ztprocess" "$unit"
if command -v systemd-analyze >/dev/null; then
  # Warnings (unknown keys, bad values) leave the exit code 0; only silence about the unit passes.
  verify_out=$(systemd-analyze verify "$unit" 2>&1) && verify_rc=0 || verify_rc=$?
  check "systemd-analyze verify accepts the unit" test "$verify_rc" = 0
  check "systemd-analyze verify has nothing to say about it" not grep -F "$unit" <<<"$verify_out"
else
  echo "SKIP: systemd-analyze not installed; the unit's lines were checked as text only"
fi

# Folders an operator may pick: each line of the unit reads the prefix back as systemd's rules have it
# (a % doubled, else a specifier; a blank quoted in a command or a list of paths; $ and backticks as
# they stand, since systemd expands no variable in a command's path).
for odd in "$work/with blank %g \$HOME \`id\`"; do
  inst_make "$build" "$odd"
  odd_unit=$odd/ztprocess.service
  esc=${odd//%/%%}
  for line in "WorkingDirectory=$esc" "PIDFile=$esc/run.pid" "ExecStartPre=\"$esc/set-server-key\"" \
    "ExecStart=\"$esc/ztprocess\"" "ReadWritePaths=\"$esc\""; do
    check "unit of '$odd': $line" grep -qxF "$line" "$odd_unit"
  done
  check "the comment of '$odd' quotes the path for a shell" \
    grep -qxF "#   systemctl link '$odd_unit' && systemctl enable --now ztprocess" "$odd_unit"
  if command -v systemd-analyze >/dev/null; then
    verify_out=$(systemd-analyze verify "$odd_unit" 2>&1) && verify_rc=0 || verify_rc=$?
    check "systemd-analyze verify accepts the unit of '$odd'" test "$verify_rc" = 0
    check "and has nothing to say about it" not grep -F ztprocess.service <<<"$verify_out"
  fi
done
# What systemd takes in no command path, and what no unit line can hold, is refused before anything is
# laid out.
for odd in "$work/quote\"d" "$work/o'brien" "$work/back\\slash" "$work/two"$'\n'"lines"; do
  if inst_make "$build" "$odd" >"$work/odd.log" 2>&1; then
    check "an install into '$odd' is refused" false
  else
    check "an install into '$odd' is refused" true
  fi
  check "the refusal says what systemd does not take" grep -q "which systemd does not take" \
    <(tr -s ' \n' '  ' <"$work/odd.log")
  check "nothing was laid out in '$odd'" test ! -e "$odd"
done

echo 'port=1' >>"$prefix/config/ztpush.ini"
inst_make "$build" "$prefix"
check "a reinstall keeps the key" test "$(key_of "$prefix/config/server.ini")" = "$key"
check "a reinstall keeps edited settings" grep -qx 'port=1' "$prefix/config/ztpush.ini"
sed -i '$d' "$prefix/config/ztpush.ini"

# A staged install (packaging) never bakes a key in; the unit writes one at first start.
DESTDIR=$work/stage ZT_SERVICE_USER=zeltra cmake --install "$build" --prefix /opt/zeltra >/dev/null
check "staged install has no key" grep -qx 'server_key=' "$work/stage/opt/zeltra/config/server.ini"
check "staged install names its final prefix" grep -qx 'exepath=/opt/zeltra/bin/ztkernel' "$work/stage/opt/zeltra/config/server.ini"
check "a staged install writes the named user as it stands" grep -qx 'User=zeltra' "$work/stage/opt/zeltra/ztprocess.service"
for f in run.pid ztprocess.log crash.log; do
  check "a staged install holds the $f the package gives the user" test -f "$work/stage/opt/zeltra/$f"
done
check "a name that is no user name is refused" not env ZT_SERVICE_USER='a b' cmake --install "$build" --prefix "$work/bad" >/dev/null 2>&1
check "a user that does not exist is refused" not env ZT_SERVICE_USER=zt_no_such_user cmake --install "$build" --prefix "$work/bad" >/dev/null 2>&1

# --- who owns what --------------------------------------------------------------------------------------
# Root runs setup-database and loads the unit: what root runs or loads stays root's, and the service
# user owns only what the suite writes.
owner_of() { stat -c %U "$1"; }
if [ "$inst_user" != "$(id -un)" ]; then
  for p in . ztprocess ztkernel ztlogin ztrepeater zt-watch set-server-key setup-database stop-suite ztprocess.service \
    bin bin/ztkernel bin/ztlogin bin/ztrepeater db db/demo public frame imdata; do
    check "root owns $p" test "$(owner_of "$prefix/$p")" = root
  done
  for p in config config/mysql.ini config/server.ini config/ztlogin.ini temp notify imdata/user log run.pid \
    ztprocess.log crash.log; do
    check "$inst_user owns $p" test "$(owner_of "$prefix/$p")" = "$inst_user"
  done
  check "nothing root owns can be changed by others" \
    test -z "$(find "$prefix" -user root -perm /022 ! -type l -print -quit)"
  # An earlier install gave the service user the whole tree; root does not copy programs into it.
  chown "$inst_user" "$prefix"
  check "a root install into a folder the user owns is refused" not inst_make "$build" "$prefix" 2>/dev/null
  chown root "$prefix"

  # Whoever may write a folder above the installation can swap the installation for their own.
  mkdir -p "$work/users" "$work/group/of" "$work/open/to" "$work/sticky"
  chown "$inst_user" "$work/users"
  chgrp "$(id -g "$inst_user")" "$work/group" && chmod 775 "$work/group"
  chmod 757 "$work/open"
  chmod 1777 "$work/sticky"
  ln -s "$work/users" "$work/link"
  for case in "users/zeltra:$work/users" "group/of/zeltra:$work/group" "open/to/zeltra:$work/open" \
    "link/zeltra:$work/users" "sticky:$work/sticky"; do
    target=$work/${case%%:*} named=${case#*:}
    if inst_make "$build" "$target" >"$work/parent.log" 2>&1; then
      check "an install into $target is refused" false
    else
      check "an install into $target is refused" true
    fi
    check "the refusal names $named" grep -q "$named (.*) may be written by others than root" \
      <(tr -s ' \n' '  ' <"$work/parent.log")
    check "nothing was laid out in $target" test -z "$(ls -A "$target" 2>/dev/null)"
  done
  check "an install under a sticky folder that root's entries keep it from is taken" \
    inst_make "$build" "$work/sticky/root-made/zeltra"

  # cmake --install records what it installed in the build folder: an installer who may not write there
  # is refused before anything is laid out.
  mkdir "$work/own" && chown "$inst_user" "$work/own"
  if inst_as cmake --install "$build" --prefix "$work/own/zeltra" >"$work/manifest.log" 2>&1; then
    check "an install from a build folder the installer cannot write is refused" false
  else
    check "an install from a build folder the installer cannot write is refused" true
  fi
  check "the refusal says to build as the installing user" grep -q "build as the user who installs" \
    <(tr -s ' \n' '  ' <"$work/manifest.log")
  check "nothing was laid out" test ! -e "$work/own/zeltra"

  if ZT_SERVICE_USER= cmake --install "$build" --prefix "$work/unnamed" >"$work/unnamed.log" 2>&1; then
    check "a root install without ZT_SERVICE_USER is refused" false
  else
    check "a root install without ZT_SERVICE_USER is refused" true
  fi
  check "the refusal names ZT_SERVICE_USER" grep -q "ZT_SERVICE_USER is not set" "$work/unnamed.log"
  check "the refusal installed nothing" test ! -e "$work/unnamed"
  ZT_SERVICE_USER=root cmake --install "$build" --prefix "$work/as-root" >"$work/as-root.log" 2>&1
  check "root named explicitly is taken" grep -qx "User=root" "$work/as-root/ztprocess.service"
  check "with a warning" grep -q "ZT_SERVICE_USER=root: the suite runs as root" "$work/as-root.log"
else
  echo "SKIP: an installation for another user needs root and the user daemon"
fi

# --- set-server-key names why it cannot go on ---------------------------------------------------------
server_ini=$prefix/config/server.ini
chmod 000 "$server_ini"
check "set-server-key refuses a server.ini it cannot read" not inst_as "$prefix/set-server-key" 2>"$work/key.log"
check "and says it cannot read it" grep -q "server.ini cannot be read by $inst_user" "$work/key.log"
chmod 600 "$server_ini"
mv "$server_ini" "$server_ini.away"
check "set-server-key refuses a missing server.ini" not inst_as "$prefix/set-server-key" 2>"$work/key.log"
check "and says it is not found" grep -q "server.ini not found" "$work/key.log"
mv "$server_ini.away" "$server_ini"
if [ "$inst_user" != "$(id -un)" ]; then
  # Root by hand, as after a lost key: the key goes in as the owner of config/, and server.ini stays
  # that user's, or ztprocess would start nothing from it.
  inst_as sh -c 'sed "s/^server_key=.*/server_key=/" "$1" >"$1.new" && cat "$1.new" >"$1" && rm "$1.new"' sh "$server_ini"
  rc=0
  "$prefix/set-server-key" >"$work/key.log" 2>&1 || rc=$?
  check "set-server-key run by root succeeds" test "$rc" = 0
  check "it wrote a new key" grep -Eqx "server_key=[0-9a-f]{32}" "$server_ini"
  check "server.ini stays $inst_user's, readable by its owner only" test "$(stat -c %U:%a "$server_ini")" = "$inst_user:600"
  check "root left no file of its own in config/" test -z "$(find "$prefix/config" -user root -print -quit)"
fi

# --- the database ------------------------------------------------------------------------------------
inst_database "$prefix" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
trap 'inst_drop_database; rm -rf "$work"' EXIT
check "setup-database wrote the account" grep -qx "user=$DB_APP_USER" "$prefix/config/mysql.ini"
check "setup-database wrote a password" grep -Eqx 'pswd=.{16,}' "$prefix/config/mysql.ini"
check "mysql.ini still owner only" test "$(mode_of "$prefix/config/mysql.ini")" = 600

# --- the suite under ztprocess -----------------------------------------------------------------------
inst_ports "$prefix"
inst_start "$prefix" || true
check "ztkernel listens" inst_listening "$kernel_port"
check "ztlogin listens" inst_listening "$login_port"
check "ztrepeater listens" inst_listening "$repeater_port"

body='{"action":7,"client_mid":1,"socket_id":0,"send_uid":9001,"recv_uid":9002,"ref_mid":"0","data_action":1,"content":"installed"}'
answer=$(
  exec 3<>"/dev/tcp/127.0.0.1/$login_port"
  printf 'POST /api/v12/kernel/data HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#body}" "$body" >&3
  timeout 10 cat <&3
) || true
check "the message was answered with a server mid" grep -Eq '"server_mid":[1-9]' <<<"$answer"

rows=$(mariadb --defaults-extra-file=<(printf '[client]\nuser=%s\npassword=%s\n' "$DB_APP_USER" "$(sed -n 's/^pswd=//p' "$prefix/config/mysql.ini")") \
  --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -N -e "SELECT COUNT(*) FROM \`$DB_OFFICE\`.zelt_msg_data_user WHERE content = 'installed'" 2>&1) || true
check "the message is stored through the programs' account" test "$rows" = 1
check "setup-database refuses a database that holds rows" not "$prefix/setup-database"

# --- where the logs go ------------------------------------------------------------------------------
# Each program's output in log/<program>.out through its starter; ztprocess's own where its start
# sends it (log/ztprocess.out here); events in ztprocess.log.
check "ztkernel's output in log/ztkernel.out" wait_for grep -q "Started on port" "$prefix/log/ztkernel.out"
check "ztrepeater's output in log/ztrepeater.out" wait_for grep -q "Repeater listening on port" "$prefix/log/ztrepeater.out"
check "ztlogin's output in log/ztlogin.out" wait_for test -s "$prefix/log/ztlogin.out"
check "ztprocess's output in log/ztprocess.out" grep -q "loadServerConfig" "$prefix/log/ztprocess.out"
check "launches in ztprocess.log" test "$(grep -c 'launched sub process PID' "$prefix/ztprocess.log")" -ge 3
check "the kernel's identity file is the service user's" test "$(stat -c %U "$prefix/config/serverid.dat")" = "$inst_user"
check "nothing of the programs in ztprocess's output" not grep -q "Started on port" "$prefix/log/ztprocess.out"

inst_stop "$prefix" || true
check "SIGUSR2 stopped the suite" not inst_suite_alive

# --- a kill -9 of ztprocess, then a new start ---------------------------------------------------------
# The new ztprocess stops what the killed one left running before it starts its own, and nothing else:
# not a kernel that the service user runs by hand from the installation's own file elsewhere.
others_of() { pgrep -x "$1" | grep -vx "$bystander" || true; }
# Ended: gone, or a zombie that this shell, the pid namespace's init, has yet to reap.
gone() { ! kill -0 "$1" 2>/dev/null || [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
wait_long() { local _; for _ in $(seq 1 300); do "$@" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
one_new() { local now; now=$(others_of "$1"); [ "$(wc -w <<<"$now")" = 1 ] && [ "$now" != "$2" ]; }
inst_claim_port bystander_port
bystander_dir=$work/by-hand
mkdir -p "$bystander_dir/config"
printf '[ztkernel]\nport=%s\n' "$bystander_port" >"$bystander_dir/config/ztkernel.ini"
chown -R "$inst_user" "$bystander_dir"
inst_as sh -c 'cd "$1" && exec "$2/ztkernel" >out.txt 2>&1' sh "$bystander_dir" "$prefix" &
bystander_job=$!
check "a kernel run by hand from the installation's file listens" wait_for inst_listening "$bystander_port"
bystander=
for pid in $(pgrep -x ztkernel); do
  [ "$(readlink "/proc/$pid/cwd")" != "$bystander_dir" ] || bystander=$pid
done
check "it runs the installation's file" test "$(readlink "/proc/$bystander/exe")" = "$prefix/ztkernel"
inst_start "$prefix" || true
declare -A left
for p in ztkernel ztlogin ztrepeater; do left[$p]=$(others_of "$p"); done
check "the suite runs beside it" test -n "${left[ztkernel]}" -a -n "${left[ztlogin]}" -a -n "${left[ztrepeater]}"
killed=$(tr -dc 0-9 <"$prefix/run.pid")
kill -9 "$killed"
wait_for gone "$killed" || true
check "the killed ztprocess left its programs running" not gone "${left[ztkernel]}"
inst_as sh -c 'cd "$1" && exec ./ztprocess </dev/null >>"$1/log/ztprocess.out" 2>&1' sh "$prefix"
for p in ztkernel ztlogin ztrepeater; do
  check "the new ztprocess stopped the $p left running" wait_long gone "${left[$p]}"
  check "and runs one $p of its own" wait_long one_new "$p" "${left[$p]}"
done
check "the leftovers' stops are in the log" test "$(grep -c 'left running by an earlier ztprocess' "$prefix/ztprocess.log")" = 3
check "the kernel run by hand was left alone" not gone "$bystander"
kill -USR2 "$(tr -dc 0-9 <"$prefix/run.pid")"
suite_ended() { [ -z "$(others_of ztkernel)$(others_of ztlogin)$(others_of ztrepeater)$(pgrep -x ztprocess)" ]; }
check "a stop ends the suite" wait_long suite_ended
suite_ended || { ps -eo pid,ppid,pgid,sid,stat,comm; cat "$prefix/ztprocess.log"; }
check "and leaves the kernel run by hand alone" inst_listening "$bystander_port"
kill "$bystander" 2>/dev/null || true
wait "$bystander_job" 2>/dev/null || true

# --- a program list that ztprocess may not use -------------------------------------------------------
# The start fails and says why, rather than leaving a daemon that runs nothing.
start_refused() {  # what: the start as the installation's user fails, naming server.ini and the reason
  local rc=0
  : >"$prefix/ztprocess.log"
  inst_as sh -c 'cd "$1" && exec ./ztprocess </dev/null >"$1/log/refused.out" 2>&1' sh "$prefix" || rc=$?
  check "$1: the start fails" test "$rc" = 1
  check "$1: it names the file and the reason" \
    grep -q "^$prefix/config/server.ini cannot be read and written ($2): nothing is started" "$prefix/log/refused.out"
  check "$1: the log says it once" test "$(grep -c 'server.ini cannot be read and written' "$prefix/ztprocess.log")" = 1
  sleep 0.5
  check "$1: nothing was started" not inst_suite_alive
}
if inst_read_only "$prefix/config/server.ini"; then
  # Root's read-only mount, or a file without the write right for a user.
  if [ "$(id -u)" -eq 0 ]; then reason="Read-only file system"; else reason="Permission denied"; fi
  start_refused "a read-only server.ini" "$reason"
  inst_read_only_undo "$prefix/config/server.ini"
else
  echo "SKIP: cannot make config/server.ini read-only here"
fi
if [ "$inst_user" != "$(id -un)" ]; then
  # As an older set-server-key run by root left it.
  chown root "$prefix/config/server.ini"
  start_refused "a server.ini of root's" "Permission denied"
  chown "$inst_user" "$prefix/config/server.ini"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- ztprocess.log"; cat "$prefix/ztprocess.log" 2>/dev/null || true
  echo "--- answer"; echo "$answer"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
