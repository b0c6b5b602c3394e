#!/usr/bin/env bash
# The README's "Try it" walkthrough against an installation of the build with the demo data.
#   walkthrough_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_begin "$0" "$@"
command -v curl >/dev/null || { echo "FAIL: curl is missing (scripts/install-deps)"; exit 1; }
inst_installed walk
# The demo data and zt-watch as the installation carries them.
inst_admin_sql "$DB_OFFICE" <"$prefix/db/demo/demo.sql"
inst_up

status=0
python3 "$root/tests/walkthrough/walkthrough.py" "$root/README.md" "$login_port" "$kernel_port" "$prefix/zt-watch" || status=1
inst_stop "$prefix" || true
exit "$status"
