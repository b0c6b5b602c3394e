#!/usr/bin/env bash
# The README's first steps in an installed tree, run as written against a fresh installation with an
# empty database: switch registration on, register, watch, post.
#   first_steps_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/support/installation.sh"
inst_begin "$0" "$@"
command -v curl >/dev/null || { echo "FAIL: curl is missing (scripts/install-deps)"; exit 1; }
inst_installed first
inst_up
inst_admin_cnf "$work/admin.cnf"

status=0
python3 "$root/tests/walkthrough/walkthrough.py" "$root/README.md" "$login_port" "$kernel_port" "$prefix/zt-watch" \
  --section "First steps in an installed tree" \
  --replace "mariadb -h 127.0.0.1 -P 6306 -u root -p zeltra_office" \
  "mariadb --defaults-extra-file=$work/admin.cnf --protocol=tcp -h 127.0.0.1 -P $ZT_DB_PORT $DB_OFFICE" ||
  status=1
inst_stop "$prefix" || true
exit "$status"
