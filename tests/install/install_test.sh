#!/usr/bin/env bash
# Installs the build into a temporary prefix, loads the schema into the private test database through
# setup-database, starts ztprocess from the installed tree and posts one message.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1

# ztprocess stops programs by name: only in a pid namespace of our own, where that reaches nobody else.
if [ "$$" -ne 1 ]; then
  if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: needs a private pid namespace (root and unshare)"
    exit 77
  fi
  exec unshare --pid --fork --mount-proc bash "$0" "$@"
fi

if [ -z "${ZT_DB_PORT:-}" ]; then
  [ -z "${ZT_REQUIRE_DB:-}" ] || { echo "FAIL: private database missing"; exit 1; }
  echo "SKIP: no private database (run scripts/test)"
  exit 77
fi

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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)); }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
set_key() {  # file key value
  sed -i "s|^$2=.*|$2=$3|" "$1"
}

# --- the layout --------------------------------------------------------------------------------------
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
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
cmake --install "$build" --prefix "$prefix" >"$work/install2.log"
check "a reinstall keeps the key" test "$(key_of "$prefix/config/server.ini")" = "$key"
check "a reinstall keeps edited settings" grep -qx 'port=1' "$prefix/config/ztpush.ini"
sed -i '$d' "$prefix/config/ztpush.ini"

# A staged install (packaging) never bakes a key in; the unit writes one at first start.
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/zeltra >"$work/install3.log"
check "staged install has no key" grep -qx 'server_key=' "$work/stage/opt/zeltra/config/server.ini"
check "staged install names its final prefix" grep -qx 'exepath=/opt/zeltra/ztkernel' "$work/stage/opt/zeltra/config/server.ini"

# --- the database ------------------------------------------------------------------------------------
suffix=$$_$RANDOM
export DB_HOST=127.0.0.1 DB_PORT=$ZT_DB_PORT DB_ADMIN_USER=$ZT_DB_USER DB_ADMIN_PASSWORD=${ZT_DB_PASSWORD:-}
export DB_OFFICE=inst_office_$suffix DB_MARKET=inst_market_$suffix DB_APP_USER=inst_$suffix
"$prefix/setup-database" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
check "setup-database wrote the account" grep -qx "user=inst_$suffix" "$prefix/config/mysql.ini"
check "setup-database wrote a password" grep -Eqx 'pswd=.{16,}' "$prefix/config/mysql.ini"
check "mysql.ini still owner only" test "$(mode_of "$prefix/config/mysql.ini")" = 600

# --- the suite under ztprocess -----------------------------------------------------------------------
login_port=$(free_port)
kernel_port=$(free_port)
repeater_port=$(free_port)
set_key "$prefix/config/ztlogin.ini" port "$login_port"
set_key "$prefix/config/ztkernel.ini" port "$kernel_port"
set_key "$prefix/config/remote.ini" rprport "$repeater_port"
set_key "$prefix/config/server.ini" ztkernel 3
set_key "$prefix/config/server.ini" ztlogin 2
set_key "$prefix/config/mysql.ini" threads 2

(cd "$prefix" && ./ztprocess </dev/null >"$work/ztprocess.out" 2>&1)
for _ in $(seq 1 300); do
  listening "$login_port" && listening "$kernel_port" && listening "$repeater_port" && break
  sleep 0.1
done
check "ztkernel listens" listening "$kernel_port"
check "ztlogin listens" listening "$login_port"
check "ztrepeater listens" listening "$repeater_port"

body='{"action":7,"client_mid":1,"socket_id":0,"send_uid":9001,"recv_uid":9002,"ref_mid":"0","data_action":1,"content":"installed"}'
answer=$(
  exec 3<>"/dev/tcp/127.0.0.1/$login_port"
  printf 'POST /api/v12/kernel/data HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#body}" "$body" >&3
  timeout 10 cat <&3
) || true
check "the message was answered with a server mid" grep -Eq '"server_mid":[1-9]' <<<"$answer"

rows=$(mariadb --defaults-extra-file=<(printf '[client]\nuser=%s\npassword=%s\n' "inst_$suffix" "$(sed -n 's/^pswd=//p' "$prefix/config/mysql.ini")") \
  --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -N -e "SELECT COUNT(*) FROM \`$DB_OFFICE\`.zelt_msg_data_user WHERE content = 'installed'" 2>&1) || true
check "the message is stored through the programs' account" test "$rows" = 1

check "setup-database refuses a database that holds rows" not "$prefix/setup-database"

pid=$(tr -dc 0-9 <"$prefix/run.pid")
kill -USR2 "$pid"
suite_alive() {
  local name
  for name in ztprocess ztkernel ztlogin ztrepeater; do pgrep -x "$name" >/dev/null && return 0; done
  return 1
}
for _ in $(seq 1 150); do
  suite_alive || break
  sleep 0.1
done
check "SIGUSR2 stopped the suite" not suite_alive

mariadb --defaults-extra-file=<(printf '[client]\nuser=%s\npassword=%s\n' "$ZT_DB_USER" "${ZT_DB_PASSWORD:-}") \
  --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -e "DROP DATABASE \`$DB_OFFICE\`; DROP DATABASE \`$DB_MARKET\`; DROP USER 'inst_$suffix'@'127.0.0.1'" || true

if [ "$failures" -ne 0 ]; then
  echo "--- ztprocess.log"; cat "$prefix/ztprocess.log" 2>/dev/null || true
  echo "--- answer"; echo "$answer"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
