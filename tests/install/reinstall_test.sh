#!/usr/bin/env bash
# The history a running suite writes into temp/ is the service user's alone; a reinstall by root that
# names another service user hands that user everything the suite writes, following no link the
# earlier user planted, and the suite then starts as the new user.
#   reinstall_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../support/installation.sh"
inst_begin "$0" "$@"
command -v curl >/dev/null && command -v brotli >/dev/null || { echo "FAIL: curl or brotli missing (scripts/install-deps)"; exit 1; }
inst_installed reinstall
inst_up

# --- a download of a user's history --------------------------------------------------------------
check "temp/ is the service user's alone" test "$(stat -c %U:%a "$prefix/temp")" = "$inst_user:700"
# Random text compresses little: 400 messages make a reply of well over 8192 compressed bytes, which
# goes to a download file.
inst_admin_sql "$DB_OFFICE" -e "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content,
  send_time, ref_mid) SELECT 1, 2, seq, seq, SHA2(RAND(), 256), FROM_UNIXTIME(1700000000), 0 FROM seq_1_to_400"
reply=$(curl -s -H 'Content-Type: application/json' -d '{"flag_id":1,"local_postmid":0,"server_postmid":400}' \
  "http://127.0.0.1:$login_port/api/v12/sync/user" | brotli -dc) || true
name=$(sed -n 's/.*"data_filename":"\([0-9a-f]*\.dat\)".*/\1/p' <<<"$reply")
check "the reply announces a download file" test -n "$name"
check "the download is the service user's alone" test "$(stat -c %U:%a "$prefix/temp/$name" 2>&1)" = "$inst_user:600"
inst_stop "$prefix" || true

# --- a reinstall naming another user --------------------------------------------------------------
if [ "$(id -u)" -eq 0 ] && [ "$inst_user" != root ] && id -u nobody >/dev/null 2>&1; then
  old=$inst_user new=nobody
  user_parts=(config temp notify imdata/user log run.pid ztprocess.log crash.log)
  # What the earlier user may have left: a link to a file of root's, which must stay root's.
  secret=$work/secret
  (umask 077 && echo root-only >"$secret")
  inst_as ln -s "$secret" "$prefix/log/planted"
  inst_as touch "$prefix/imdata/user/7"
  identity=$(cat "$prefix/config/serverid.dat")

  reinstall_as() { ZT_SERVICE_USER=$1 cmake --install "$build" --prefix "$prefix" >"$2" 2>&1; }
  reinstall_as "$new" "$work/reinstall.log" || { cat "$work/reinstall.log"; exit 1; }
  check "the reinstall says what it hands over" grep -q "Handing over from $old to $new" "$work/reinstall.log"
  check "the unit runs as the new user" grep -qx "User=$new" "$prefix/ztprocess.service"
  check "nothing of the suite's is left to $old" test -z "$(cd "$prefix" && find "${user_parts[@]}" -user "$old" -print -quit)"
  for p in config config/mysql.ini config/server.ini config/serverid.dat log/ztlogin.out notify temp imdata/user/7 run.pid; do
    check "$new owns $p" test "$(stat -c %U "$prefix/$p")" = "$new"
  done
  check "the planted link was not followed" test "$(stat -c %U:%a "$secret")" = root:600
  check "root keeps what root runs" test "$(stat -c %U "$prefix/ztlogin"):$(stat -c %U "$prefix")" = root:root
  check "the kernel's identity is kept" test "$(cat "$prefix/config/serverid.dat")" = "$identity"
  sed -i 's/^server_key=.*/server_key=/' "$prefix/config/server.ini"
  inst_user=$new
  check "set-server-key works as the new user" inst_as "$prefix/set-server-key"
  inst_up
  check "the suite runs as the new user" test "$(ps -o user= -C ztlogin | sort -u)" = "$new"
  inst_stop "$prefix" || true
  check "a further reinstall for the new user succeeds" reinstall_as "$new" "$work/again.log"
  check "and hands nothing over" not grep -q "Handing over" "$work/again.log"
else
  echo "SKIP: a reinstall for another user needs root, a user daemon and the user nobody"
fi

if [ "$failures" -ne 0 ]; then
  echo "--- reply"; head -c 600 <<<"$reply"; echo
  echo "--- ztlogin.out"; tail -20 "$prefix/log/ztlogin.out" 2>/dev/null || true
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
