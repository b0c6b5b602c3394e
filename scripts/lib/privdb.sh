# Private MariaDB for tests and local runs: sourced by scripts/test, scripts/run and scripts/bench.
#   privdb_start DIR   initialise DIR (if new), start mariadbd on a free loopback port, load db/*.sql
#                      into zeltra_office and zeltra_market, export ZT_DB_* settings
#   privdb_stop        stop the server that privdb_start started, by its own process id

ZT_ROOT=${ZT_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

privdb_free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

privdb_sql() {
  mariadb --protocol=socket --socket="$ZT_DB_SOCKET" -uroot "$@"
}

privdb_start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" --auth-root-authentication-method=normal \
      --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  fi
  export ZT_DB_HOST=127.0.0.1
  export ZT_DB_PORT=${ZT_DB_PORT:-$(privdb_free_port)}
  export ZT_DB_USER=root
  export ZT_DB_PASSWORD=
  export ZT_DB_SOCKET="$dir/mysqld.sock"
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --bind-address=127.0.0.1 --port="$ZT_DB_PORT" \
    --socket="$ZT_DB_SOCKET" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-name-resolve --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=2 --max-connections=500 &
  ZT_DB_PID=$!
  export ZT_DB_PID
  local i
  for i in $(seq 1 120); do
    if privdb_sql -e "SELECT 1" >/dev/null 2>&1; then break; fi
    if ! kill -0 "$ZT_DB_PID" 2>/dev/null; then cat "$dir/error.log" >&2; return 1; fi
    sleep 0.25
  done
  privdb_sql -e "SELECT 1" >/dev/null || { cat "$dir/error.log" >&2; return 1; }
  # Root over TCP with no password, as a fresh installation's defaults expect (loopback only).
  privdb_sql -e "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
                 GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"
  local db f
  for db in zeltra_office zeltra_market; do
    privdb_sql -e "CREATE DATABASE IF NOT EXISTS $db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
    for f in "$ZT_ROOT"/db/*.sql; do
      [ -e "$f" ] || continue
      privdb_sql "$db" <"$f" || { echo "privdb: loading $f into $db failed" >&2; return 1; }
    done
  done
  echo "privdb: MariaDB on $ZT_DB_HOST:$ZT_DB_PORT (user $ZT_DB_USER, socket $ZT_DB_SOCKET, pid $ZT_DB_PID)"
}

privdb_stop() {
  [ -n "${ZT_DB_PID:-}" ] || return 0
  if kill -0 "$ZT_DB_PID" 2>/dev/null; then
    kill -TERM "$ZT_DB_PID"
    local i
    for i in $(seq 1 80); do kill -0 "$ZT_DB_PID" 2>/dev/null || break; sleep 0.25; done
    kill -KILL "$ZT_DB_PID" 2>/dev/null || true
  fi
  wait "$ZT_DB_PID" 2>/dev/null || true
  unset ZT_DB_PID
}
