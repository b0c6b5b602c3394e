#!/usr/bin/env bash
# setup-database against the private test database: an admin that may log in through the socket only
# gives the programs an account and a config/mysql.ini that name TCP; a DB_HOST the programs could not
# reach over TCP is refused with nothing changed; run by root for an installation of another user, it
# writes mysql.ini as that user and so follows no link the user planted.
#   setup_database_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../support/installation.sh"
inst_begin "$0" "$@"
[ -n "${ZT_DB_SOCKET:-}" ] || { echo "SKIP: the private database has no socket"; exit 77; }

work=$(inst_workdir setupdb)
suffix=$$_$RANDOM
admin=sock_$suffix
office=sock_office_$suffix
market=sock_market_$suffix
app=sock_app_$suffix
cleanup() {
  inst_admin_sql -e "DROP DATABASE IF EXISTS \`$office\`; DROP DATABASE IF EXISTS \`$market\`;
                     DROP USER IF EXISTS '$app'@'127.0.0.1'; DROP USER IF EXISTS '$admin'@'localhost'" || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/zeltra
ini_value() { sed -n "s/^$2=//p" "$1"; }  # file key

inst_make "$build" "$prefix"
ini=$prefix/config/mysql.ini
# The server skips name resolution, so an account at localhost can come in only through the socket.
inst_admin_sql -e "CREATE USER '$admin'@'localhost' IDENTIFIED BY 'sock-pw';
                   GRANT ALL ON *.* TO '$admin'@'localhost' WITH GRANT OPTION"
printf '[client]\nuser=%s\npassword=sock-pw\n' "$admin" >"$work/admin.cnf"
chmod 600 "$work/admin.cnf"
check "the admin cannot log in over TCP" \
  not mariadb --defaults-extra-file="$work/admin.cnf" --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -e "SELECT 1" 2>/dev/null

settings() {  # the environment of one run, then the command
  env DB_ADMIN_USER="$admin" DB_ADMIN_DEFAULTS="$work/admin.cnf" DB_OFFICE="$office" DB_MARKET="$market" \
    DB_APP_USER="$app" DB_PORT="$ZT_DB_PORT" "$@"
}

# Refused before anything changes: the programs would take localhost for the client library's socket.
before=$(cat "$ini")
if settings DB_SOCKET="$ZT_DB_SOCKET" DB_HOST=localhost "$prefix/setup-database" >"$work/refused.log" 2>&1; then
  check "DB_HOST=localhost is refused" false
else
  check "DB_HOST=localhost is refused" true
fi
check "the refusal says why" grep -q "DB_HOST=localhost.*not TCP" "$work/refused.log"
check "the refusal changed no setting" test "$(cat "$ini")" = "$before"
check "the refusal made no database" \
  test -z "$(inst_admin_sql -e "SHOW DATABASES LIKE '$office'")"

# mysql.ini belongs to the installation's user even when the script runs as another (root, for a socket).
owner=$inst_user
settings DB_SOCKET="$ZT_DB_SOCKET" "$prefix/setup-database" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
check "mysql.ini names the TCP host" test "$(ini_value "$ini" host)" = 127.0.0.1
check "mysql.ini names the TCP port" test "$(ini_value "$ini" port)" = "$ZT_DB_PORT"
check "mysql.ini names the account" test "$(ini_value "$ini" user)" = "$app"
check "mysql.ini keeps its owner" test "$(stat -c %U "$ini")" = "$owner"
check "mysql.ini stays readable by its owner only" test "$(stat -c %a "$ini")" = 600
check "the account is for the programs' TCP address" \
  test "$(inst_admin_sql -e "SELECT host FROM mysql.user WHERE user = '$app'")" = 127.0.0.1

# The programs' account, exactly as mysql.ini gives it, works over TCP.
printf '[client]\nuser=%s\npassword=%s\n' "$(ini_value "$ini" user)" "$(ini_value "$ini" pswd)" >"$work/app.cnf"
chmod 600 "$work/app.cnf"
tables=$(mariadb --defaults-extra-file="$work/app.cnf" --protocol=tcp -h"$(ini_value "$ini" host)" \
  -P"$(ini_value "$ini" port)" -N -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$office'" 2>&1) || true
check "the programs' account reads its database over TCP" test "${tables:-0}" -gt 0 2>/dev/null

# Root in root's own config/: the file keeps the owner it had.
if [ "$(id -u)" -eq 0 ] && id -u daemon >/dev/null 2>&1; then
  ZT_SERVICE_USER=root cmake --install "$build" --prefix "$work/rooted" >/dev/null 2>&1
  chown daemon: "$work/rooted/config/mysql.ini"
  settings DB_SOCKET="$ZT_DB_SOCKET" INSTALL_DIR="$work/rooted" "$prefix/setup-database" >"$work/rooted.log" 2>&1 ||
    { cat "$work/rooted.log"; exit 1; }
  check "mysql.ini in root's config/ keeps its owner" test "$(stat -c %U "$work/rooted/config/mysql.ini")" = daemon
  check "and names the account" test "$(ini_value "$work/rooted/config/mysql.ini" user)" = "$app"
fi

# A link the service user put in place of mysql.ini: root's run reads and writes only as that user, so a
# file only root may read neither leaks into mysql.ini nor changes.
if [ "$inst_user" != "$(id -un)" ]; then
  secret=$work/secret
  (umask 077 && printf '[mysql]\nroot-only-line=1\n' >"$secret")
  before_secret=$(cat "$secret")
  inst_as ln -sfn "$secret" "$ini"
  if settings DB_SOCKET="$ZT_DB_SOCKET" "$prefix/setup-database" >"$work/link.log" 2>&1; then
    check "a mysql.ini linked to a file the user cannot read is refused" false
  else
    check "a mysql.ini linked to a file the user cannot read is refused" true
  fi
  check "the linked file is unchanged" test "$(cat "$secret")" = "$before_secret"
  check "it stays root's alone" test "$(stat -c %U:%a "$secret")" = root:600
  check "nothing of it reached config/" not grep -rq root-only-line "$prefix/config/"
  check "no file of root's was left in config/" test -z "$(find "$prefix/config" -user root -print -quit)"
else
  echo "SKIP: a link planted by the service user needs root and the user daemon"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- setup.log"; cat "$work/setup.log"
  echo "--- refused.log"; cat "$work/refused.log"
  echo "--- mysql.ini"; sed 's/^pswd=.*/pswd=(hidden)/' "$ini"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
