#!/usr/bin/env bash
# The README's "Try it" walkthrough against an installation of the build with the demo data.
#   walkthrough_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_pidns_or_skip "$0" "$@"
inst_require_db
command -v curl >/dev/null || { echo "FAIL: curl is missing (scripts/install-deps)"; exit 1; }

work=$(mktemp -d /tmp/zt-walk.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/zeltra
inst_make "$build" "$prefix"
inst_database "$prefix" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; exit 1; }
trap 'inst_drop_database; rm -rf "$work"' EXIT
# The demo data and zt-watch as the installation carries them.
inst_admin_sql "$DB_OFFICE" <"$prefix/db/demo/demo.sql"
inst_ports "$prefix"
inst_start "$prefix" || { echo "FAIL: the suite did not come up"; cat "$prefix/log/ztprocess.out"; exit 1; }
# The kernel link logs ztlogin in a moment after it listens.
sleep 1

status=0
python3 "$here/walkthrough.py" "$root/README.md" "$login_port" "$kernel_port" "$prefix/zt-watch" || status=1
inst_stop "$prefix" || true
exit "$status"
