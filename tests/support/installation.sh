# Shell helpers of the tests that run an installed suite (sourced):
#   check WHAT COMMAND... / not COMMAND... / wait_for COMMAND... / wait_up_to SECONDS COMMAND...
#                                   checks, failures counted in $failures
#   inst_begin "$0" "$@"            the test's pid namespace and database (both below); build=$1
#   inst_installed NAME             a work folder, an installation of the build with its own database,
#                                   both removed on exit (sets work, prefix)
#   inst_up                         free ports, then the suite started and its kernel link up; the test
#                                   fails when it does not come up
#   inst_pidns_or_skip "$0" "$@"   re-runs the test in a pid namespace of its own (what an installed
#                                   suite starts stays apart from other tests), or exits 77 (skipped)
#                                   where that is not possible
#   inst_require_db                 exits 77 (or 1 under ZT_REQUIRE_DB) without the private database
#   inst_user, inst_as COMMAND...   the user the installed suite runs as (for root another one, as an
#                                   operator deploys it), and a command run as that user
#   inst_workdir NAME               a temporary folder that inst_user may pass through
#   inst_make BUILD PREFIX          cmake --install of the build into PREFIX for inst_user
#   inst_database PREFIX            unique databases and account through setup-database (exports DB_*)
#   inst_ports PREFIX               free ports into the settings (sets login_port, kernel_port, repeater_port)
#   inst_start PREFIX / inst_stop PREFIX   ztprocess and its programs
#   inst_admin_sql ARGS...          the mariadb client as the test database's admin
#   inst_drop_database              removes what inst_database made
#   inst_admin_cnf FILE             an option file for the test database's admin (for README commands)
#   inst_read_only FILE / inst_read_only_undo FILE   a file this user may read but not write (for root
#                                   a read-only bind mount, inside the test's own mount namespace)
#   inst_term LINE / inst_term_as LINE   a shell command line run on a terminal of its own, as an
#                                   operator types it (as inst_user); the terminal's text on standard
#                                   output, the line's exit status
#   inst_stopping                   ztprocess holds run.pid as a copy on its way out (its stop has begun)

inst_pidns_or_skip() {
  [ "$$" -ne 1 ] || return 0
  if ! unshare --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP: needs a private pid namespace (root and unshare)"
    exit 77
  fi
  exec unshare --pid --fork --mount-proc bash "$@"
}

inst_require_db() {
  [ -z "${ZT_DB_PORT:-}" ] || return 0
  [ -z "${ZT_REQUIRE_DB:-}" ] || { echo "FAIL: private database missing"; exit 1; }
  echo "SKIP: no private database (run scripts/test)"
  exit 77
}

failures=0
check() {  # description command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
wait_for() {  # command...: true once the command succeeds, within 10 s
  wait_up_to 10 "$@"
}
wait_up_to() {  # seconds command...: true once the command succeeds within that time
  local _ n=$(($1 * 10))
  shift
  for _ in $(seq 1 "$n"); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

inst_begin() {
  build=$2
  inst_pidns_or_skip "$@"
  inst_require_db
}

inst_installed() {
  work=$(inst_workdir "$1")
  trap 'rm -rf "$work"' EXIT
  prefix=$work/zeltra
  inst_make "$build" "$prefix"
  inst_database "$prefix" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
  trap 'inst_drop_database; rm -rf "$work"' EXIT
}

inst_up() {
  inst_ports "$prefix"
  inst_start "$prefix" || { echo "FAIL: the suite did not come up"; cat "$prefix/log/ztprocess.out"; exit 1; }
  inst_link_up || { echo "FAIL: ztlogin's kernel link did not come up"; cat "$prefix/log/ztlogin.out"; exit 1; }
}

inst_probe_state() {
  [ -n "$(inst_admin_sql "$DB_OFFICE" -e "SELECT state FROM zelt_mem_state WHERE uid = $1")" ]
}

# ztlogin logs in to the kernel a moment after both listen; until then a user's log-in never reaches
# it. A probe user's log-in shows the link up once ztlogin writes the probe's presence.
inst_link_up() {
  local probe=2000000001 attempt _ pid up=1
  for attempt in $(seq 1 20); do
    "$prefix/zt-watch" "$probe" --port "$kernel_port" --seconds 5 >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 10); do
      if inst_probe_state "$probe"; then up=0; break; fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$up" -ne 0 ] || break
  done
  # The probe's close takes it offline; no presence row of it is left behind.
  wait_for not inst_probe_state "$probe" || inst_admin_sql "$DB_OFFICE" -e "DELETE FROM zelt_mem_state WHERE uid = $probe"
  return "$up"
}

# Root deploys the suite for a user of its own; the tests do the same with one that every Debian has.
if [ "$(id -u)" -eq 0 ] && id -u daemon >/dev/null 2>&1; then inst_user=daemon; else inst_user=$(id -un); fi
inst_as() {
  if [ "$inst_user" = "$(id -un)" ]; then
    "$@"
  else
    setpriv --reuid="$inst_user" --regid="$(id -g "$inst_user")" --init-groups -- "$@"
  fi
}
inst_workdir() {
  local dir
  dir=$(mktemp -d "/tmp/zt-$1.XXXXXX")
  chmod 711 "$dir"
  echo "$dir"
}

# Sets the variable named $1 to a free port, claimed as tests/support/net.cpp claims its ports: below
# the ephemeral range, by a lock on a file named after it that this shell holds until it ends.
inst_claim_port() {
  local dir=${TMPDIR:-/tmp}/zt-test-ports port fd _
  mkdir -p "$dir" && chmod 1777 "$dir" 2>/dev/null || true
  for _ in $(seq 1 1000); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    # Read-only, as net.cpp opens them, so that a file another user made serves as well.
    touch "$dir/$port" 2>/dev/null || true
    if exec {fd}<"$dir/$port"; then
      flock -n "$fd" || { exec {fd}<&-; continue; }
    else
      fd=
    fi
    if python3 -c 'import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' \
      "$port" 2>/dev/null; then
      printf -v "$1" %s "$port"
      return 0
    fi
    [ -z "$fd" ] || exec {fd}<&-
  done
  echo "FAIL: no free port" >&2
  return 1
}
inst_listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
inst_set() { sed -i "s|^$2=.*|$2=$3|" "$1"; }  # file key value

inst_make() { ZT_SERVICE_USER=$inst_user cmake --install "$1" --prefix "$2" >/dev/null; }

inst_admin_sql() {
  mariadb --defaults-extra-file=<(printf '[client]\nuser=%s\npassword=%s\n' "$ZT_DB_USER" "${ZT_DB_PASSWORD:-}") \
    --protocol=tcp -h127.0.0.1 -P"$ZT_DB_PORT" -N "$@"
}

inst_database() {
  local suffix=$$_$RANDOM
  export DB_HOST=127.0.0.1 DB_PORT=$ZT_DB_PORT DB_ADMIN_USER=$ZT_DB_USER DB_ADMIN_PASSWORD=${ZT_DB_PASSWORD:-}
  export DB_OFFICE=inst_office_$suffix DB_MARKET=inst_market_$suffix DB_APP_USER=inst_$suffix
  "$1/setup-database"
}

inst_drop_database() {
  inst_admin_sql -e "DROP DATABASE IF EXISTS \`$DB_OFFICE\`; DROP DATABASE IF EXISTS \`$DB_MARKET\`;
                     DROP USER IF EXISTS '$DB_APP_USER'@'127.0.0.1'" || true
}

inst_ports() {
  inst_claim_port login_port
  inst_claim_port kernel_port
  inst_claim_port repeater_port
  inst_set "$1/config/ztlogin.ini" port "$login_port"
  inst_set "$1/config/ztkernel.ini" port "$kernel_port"
  inst_set "$1/config/remote.ini" rprport "$repeater_port"
  inst_set "$1/config/server.ini" ztkernel 3
  inst_set "$1/config/server.ini" ztlogin 2
  inst_set "$1/config/mysql.ini" threads 2
}

inst_start() {
  inst_as sh -c 'cd "$1" && exec ./ztprocess </dev/null >"$1/log/ztprocess.out" 2>&1' sh "$1"
  local _
  for _ in $(seq 1 300); do
    inst_listening "$login_port" && inst_listening "$kernel_port" && inst_listening "$repeater_port" && return 0
    sleep 0.1
  done
  return 1
}

inst_suite_alive() {
  local name
  for name in ztprocess ztkernel ztlogin ztrepeater; do pgrep -x "$name" >/dev/null && return 0; done
  return 1
}

inst_stop() {
  local pid _
  pid=$(tr -dc 0-9 <"$1/run.pid" 2>/dev/null)
  [ -z "$pid" ] || kill -USR2 "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    inst_suite_alive || return 0
    sleep 0.1
  done
  return 1
}

inst_admin_cnf() {
  (umask 077 && printf '[client]\nuser=%s\npassword=%s\n' "$ZT_DB_USER" "${ZT_DB_PASSWORD:-}" >"$1")
}

inst_read_only() {
  if [ "$(id -u)" -ne 0 ]; then
    chmod a-w "$1" && ! [ -w "$1" ]
    return
  fi
  # Root writes any file whatever its mode; only a read-only mount stops it. The mount namespace of
  # inst_pidns_or_skip keeps it from the rest of the machine.
  [ "$$" -eq 1 ] || return 1
  mount --bind "$1" "$1" 2>/dev/null && mount -o remount,ro,bind "$1" 2>/dev/null && return 0
  umount "$1" 2>/dev/null
  return 1
}

inst_read_only_undo() {
  if [ "$(id -u)" -ne 0 ]; then chmod u+w "$1"; else umount "$1" 2>/dev/null || true; fi
}

# util-linux's script gives the line a pseudo-terminal; a daemon that kept it would hold script (and
# the test) until the time-out.
inst_term() { SHELL=/bin/sh timeout 60 script -qec "$1" /dev/null </dev/null; }
inst_term_as() { inst_as env SHELL=/bin/sh timeout 60 script -qec "$1" /dev/null </dev/null; }

# A running ztprocess locks all of run.pid, a stopping one its first byte only: /proc/locks shows
# "POSIX ADVISORY WRITE <pid> <dev>:<inode> 0 0" then.
inst_stopping() {
  local pid inode
  pid=$(tr -dc 0-9 <"$prefix/run.pid" 2>/dev/null)
  inode=$(stat -c %i "$prefix/run.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && grep -Eq "POSIX +ADVISORY +WRITE +$pid +[0-9a-f]+:[0-9a-f]+:$inode +0 +0\$" /proc/locks
}
