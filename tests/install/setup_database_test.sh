#!/usr/bin/env bash
# setup-database against the private test database: an admin that may log in through the socket only
# gives the programs an account and a config/mysql.ini that name TCP; a DB_HOST the programs could not
# reach over TCP, a password mysql.ini cannot hold and a mysql.ini that cannot be written are refused
# with nothing changed; a second set-up never takes over the first one's account unasked; run by root
# for an installation of another user, it writes mysql.ini as that user and so follows no link the
# user planted, and it refuses a copy of itself or an installation that others than root may change. A
# set-up that fails once it has made things undoes what it made, and only that.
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
                     DROP DATABASE IF EXISTS \`${office}_2\`; DROP DATABASE IF EXISTS \`${market}_2\`;
                     DROP DATABASE IF EXISTS \`${office}_3\`; DROP DATABASE IF EXISTS \`${market}_3\`;
                     DROP DATABASE IF EXISTS \`${office}_4\`; DROP DATABASE IF EXISTS \`${market}_4\`;
                     DROP USER IF EXISTS '${app}_3'@'10.0.0.5'; DROP USER IF EXISTS '$app'@'10.0.0.5';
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
# The file names another user: DB_ADMIN_USER, as the README's example gives both, is the one taken.
printf '[client]\nuser=zt_not_the_admin\npassword=sock-pw\n' >"$work/admin.cnf"
chmod 600 "$work/admin.cnf"
check "the admin cannot log in over TCP" \
  not mariadb --defaults-extra-file="$work/admin.cnf" --user="$admin" --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -e "SELECT 1" 2>/dev/null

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

no_database() { test -z "$(inst_admin_sql -e "SHOW DATABASES LIKE '$1'")"; }
no_account() { test -z "$(inst_admin_sql -e "SELECT 1 FROM mysql.user WHERE user = '$1'")"; }
refused() {  # log, then the environment of one run and the script: it fails, and mysql.ini, the databases and the account stay untouched
  local log=$work/$1 before
  shift
  before=$(cat "$ini")
  ! settings "$@" >"$log" 2>&1 && test "$(cat "$ini")" = "$before" &&
    no_database "$office" && no_database "$market" && no_account "$app"
}

# Passwords that ztlogin's INI reader would read otherwise than the server keeps them.
long=$(printf 'p%.0s' $(seq 1 195))
for password in 'x ;comment' ' leading' 'trailing ' $'tab\t' $'two\nlines' "$long"; do
  shown=$(printf '%q' "${password:0:16}")
  check "password $shown is refused with nothing changed" \
    refused password.log DB_SOCKET="$ZT_DB_SOCKET" DB_APP_PASSWORD="$password" "$prefix/setup-database"
  check "the refusal of $shown names the reader's rules" grep -q "cannot be kept in config/mysql.ini" "$work/password.log"
done
# With the socket for the admin, the programs still need TCP at DB_HOST and DB_PORT.
inst_claim_port silent_port
check "a DB_PORT where nothing listens is refused with nothing changed" \
  refused silent.log DB_SOCKET="$ZT_DB_SOCKET" DB_PORT="$silent_port" "$prefix/setup-database"
check "the refusal names the address" grep -q "nothing answers at 127.0.0.1:$silent_port" "$work/silent.log"
# A mysql.ini its owner cannot replace: refused before any database or account is made.
chmod 500 "$prefix/config"
check "a config/ that cannot be written is refused with nothing changed" \
  refused unwritable.log DB_SOCKET="$ZT_DB_SOCKET" "$prefix/setup-database"
check "the refusal names mysql.ini" grep -q "cannot write $ini" "$work/unwritable.log"
chmod 700 "$prefix/config"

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

# A second installation on the same server, with its own databases but the same account name: the
# first one's account is neither changed nor given the new databases.
inst_make "$build" "$work/second"
ini2=$work/second/config/mysql.ini
first_password=$(ini_value "$ini" pswd)
second() {
  settings DB_SOCKET="$ZT_DB_SOCKET" DB_OFFICE="${office}_2" DB_MARKET="${market}_2" "$@" "$work/second/setup-database"
}
app_sees() {  # the databases like $1 that the first installation's account reaches with its password
  mariadb --defaults-extra-file="$work/app.cnf" --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -N \
    -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '$1'" 2>/dev/null
}
before2=$(cat "$ini2")
if second >"$work/second.log" 2>&1; then
  check "a second set-up with an account that exists is refused" false
else
  check "a second set-up with an account that exists is refused" true
fi
check "the refusal names the account and the way to reuse it" \
  grep -q "account $app@127.0.0.1 exists already.*DB_APP_REUSE=1" "$work/second.log"
check "the refusal made no database" no_database "${office}_2"
check "the refusal wrote nothing into the second mysql.ini" test "$(cat "$ini2")" = "$before2"
check "the first installation still logs in with its password" test "$(app_sees "$office")" = 1
quietly() { "$@" >/dev/null 2>&1; }
check "reusing without the account's password is refused" not quietly second DB_APP_REUSE=1
check "reusing with a wrong password is refused" not quietly second DB_APP_REUSE=1 DB_APP_PASSWORD=not-it
check "neither made a database" no_database "${office}_2"
second DB_APP_REUSE=1 DB_APP_PASSWORD="$first_password" >"$work/reuse.log" 2>&1 || cat "$work/reuse.log"
check "the second mysql.ini names the account and its password" \
  test "$(ini_value "$ini2" user):$(ini_value "$ini2" pswd)" = "$app:$first_password"
check "reused with its password, the account keeps it and reaches the second databases" \
  test "$(app_sees "$office")-$(app_sees "${office}_2")-$(app_sees "${market}_2")" = 1-1-1

# A closing log-in that fails (the account made for an address the programs do not come from): the
# account this run made and the database it made go, mysql.ini is as it was; a database that existed
# before stays.
inst_make "$build" "$work/third"
ini3=$work/third/config/mysql.ini
before3=$(cat "$ini3")
owner3=$(stat -c %U:%a "$ini3")
inst_admin_sql -e "CREATE DATABASE \`${office}_3\`"
rc=0
settings DB_SOCKET="$ZT_DB_SOCKET" DB_OFFICE="${office}_3" DB_MARKET="${market}_3" DB_APP_USER="${app}_3" \
  DB_APP_HOST=10.0.0.5 "$work/third/setup-database" >"$work/third.log" 2>&1 || rc=$?
check "a set-up whose closing log-in fails, fails" test "$rc" = 1
check "it says the log-in failed" grep -q "cannot use ${office}_3 and ${market}_3" "$work/third.log"
check "and says what it undid" \
  grep -q "undone what this run made: $ini3 as it was; account ${app}_3@10.0.0.5 dropped; database ${market}_3 dropped" "$work/third.log"
check "the account it made is gone" no_account "${app}_3"
check "mysql.ini is as it was" test "$(cat "$ini3")" = "$before3"
check "with its owner and mode" test "$(stat -c %U:%a "$ini3")" = "$owner3"
check "no file of the rewrite is left in config/" test "$(ls -A "$work/third/config" | grep -c 'mysql.ini.')" = 0
check "the database it made is gone" no_database "${market}_3"
check "the database that existed before stays" not no_database "${office}_3"
# Reused, the account stays whatever fails (here the grant to an address it has no entry for), and so
# do its log-in and the databases it had.
rc=0
second DB_APP_REUSE=1 DB_APP_PASSWORD="$first_password" DB_OFFICE="${office}_4" DB_MARKET="${market}_4" \
  DB_APP_HOST=10.0.0.5 >"$work/reuse-fail.log" 2>&1 || rc=$?
check "a reused set-up that fails, fails" test "$rc" -ne 0
check "the reused account stays and logs in" test "$(app_sees "$office")-$(app_sees "${office}_2")" = 1-1
check "no account was made at the other address" \
  test -z "$(inst_admin_sql -e "SELECT 1 FROM mysql.user WHERE user = '$app' AND host = '10.0.0.5'")"
check "the databases it made are gone" no_database "${office}_4"
check "both" no_database "${market}_4"
check "the second mysql.ini still names the account" test "$(ini_value "$ini2" user):$(ini_value "$ini2" pswd)" = "$app:$first_password"

# Root in root's own config/: the file keeps the owner it had.
if [ "$(id -u)" -eq 0 ] && id -u daemon >/dev/null 2>&1; then
  ZT_SERVICE_USER=root cmake --install "$build" --prefix "$work/rooted" >/dev/null 2>&1
  chown daemon: "$work/rooted/config/mysql.ini"
  settings DB_SOCKET="$ZT_DB_SOCKET" INSTALL_DIR="$work/rooted" DB_APP_REUSE=1 DB_APP_PASSWORD="$first_password" \
    "$prefix/setup-database" >"$work/rooted.log" 2>&1 ||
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

# Root runs only what root alone may change: a copy of the script another user may rewrite, a schema
# others may write or an installation of another user would let them choose what root does.
if [ "$(id -u)" -eq 0 ] && id -u daemon >/dev/null 2>&1; then
  office=zt_never_$suffix market=zt_never_m_$suffix app=zt_never_$suffix
  ini=$work/second/config/mysql.ini
  mkdir "$work/theirs"
  cp -a "$prefix/setup-database" "$prefix/db" "$work/theirs/"
  chown daemon "$work/theirs"
  check "root refuses a copy of the script in a folder another user owns" \
    refused theirs.log DB_SOCKET="$ZT_DB_SOCKET" INSTALL_DIR="$work/second" "$work/theirs/setup-database"
  check "the refusal names the folder" grep -q "$work/theirs (daemon, .*) may be changed by others than root" "$work/theirs.log"
  chown root "$work/theirs"
  chmod o+w "$work/theirs/db/10_schema.sql"
  check "root refuses a schema that others may write" \
    refused schema.log DB_SOCKET="$ZT_DB_SOCKET" INSTALL_DIR="$work/second" "$work/theirs/setup-database"
  chmod o-w "$work/theirs/db/10_schema.sql"
  chown daemon "$work/second"
  check "root refuses an installation another user owns" \
    refused users.log DB_SOCKET="$ZT_DB_SOCKET" INSTALL_DIR="$work/second" "$prefix/setup-database"
  check "the refusal names the installation" grep -q "$work/second (daemon, .*) may be changed" "$work/users.log"
  chown root "$work/second"
else
  echo "SKIP: refusals of what others may change need root and the user daemon"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- setup.log"; cat "$work/setup.log"
  echo "--- refused.log"; cat "$work/refused.log"
  for f in third reuse-fail; do echo "--- $f.log"; cat "$work/$f.log" 2>/dev/null || true; done
  echo "--- mysql.ini"; sed 's/^pswd=.*/pswd=(hidden)/' "$ini"
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
