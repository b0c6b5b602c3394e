#!/usr/bin/env bash
# Installs the build into a temporary prefix, loads the schema into the private test database through
# setup-database, starts ztprocess from the installed tree and posts one message.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
source "$(dirname "$0")/../support/installation.sh"
inst_pidns_or_skip "$0" "$@"
inst_require_db

work=$(mktemp -d /tmp/zt-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/zeltra
failures=0
check() {  # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
mode_of() { stat -c %a "$1"; }
key_of() { sed -n 's/^server_key=//p' "$1"; }

# --- the layout --------------------------------------------------------------------------------------
inst_make "$build" "$prefix"
for p in ztprocess ztkernel ztlogin ztrepeater set-server-key setup-database; do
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
check "program list names the installed programs" grep -qx "exepath=$prefix/ztlogin" "$prefix/config/server.ini"
check "systemd unit names the prefix" grep -qx "PIDFile=$prefix/run.pid" "$prefix/ztprocess.service"
check "schema installed" test -n "$(ls "$prefix"/db/*.sql 2>/dev/null)"

echo 'port=1' >>"$prefix/config/ztpush.ini"
inst_make "$build" "$prefix"
check "a reinstall keeps the key" test "$(key_of "$prefix/config/server.ini")" = "$key"
check "a reinstall keeps edited settings" grep -qx 'port=1' "$prefix/config/ztpush.ini"
sed -i '$d' "$prefix/config/ztpush.ini"

# A staged install (packaging) never bakes a key in; the unit writes one at first start.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/zeltra >/dev/null
check "staged install has no key" grep -qx 'server_key=' "$work/stage/opt/zeltra/config/server.ini"
check "staged install names its final prefix" grep -qx 'exepath=/opt/zeltra/ztkernel' "$work/stage/opt/zeltra/config/server.ini"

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

inst_stop "$prefix" || true
check "SIGUSR2 stopped the suite" not inst_suite_alive

if [ "$failures" -ne 0 ]; then
  echo "--- ztprocess.log"; cat "$prefix/ztprocess.log" 2>/dev/null || true
  echo "--- answer"; echo "$answer"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
