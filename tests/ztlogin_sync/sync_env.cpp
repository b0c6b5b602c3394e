/*
 * Implements the suite helpers that post to ztlogin and read the packed reply, and that write rows
 * straight into the installation's database, each returning the row's auto-increment id.
 */
#include "sync_env.h"

namespace zt::test::sync {

Packed SyncSuite::postPacked(const std::string& path, const Json::Value& body) {
    return readPacked(post(path, body));
}

std::uint64_t SyncSuite::insertDirect(std::uint32_t from, std::uint32_t to, std::uint32_t send_post,
                                      std::uint32_t recv_post, const std::string& content,
                                      std::uint64_t ref_mid) {
    // send_time is pinned to the same Unix second for every row, so tests can compare it exactly;
    // insertId yields the mid the database assigned.
    return in()
        .db()
        ->execSqlSync(
            "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
            "send_time, ref_mid) VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)",
            from, to, send_post, recv_post, content, std::uint32_t{1700000000}, ref_mid)
        .insertId();
}

std::uint64_t SyncSuite::insertGroupMessage(std::uint32_t gid, std::uint32_t from,
                                            const std::string& content) {
    // Each group has its own table named after its gid, which must already exist; only the row
    // values are bound.
    return in()
        .db()
        ->execSqlSync("INSERT INTO zelt_msg_group_" + std::to_string(gid) +
                          " (send_uid, content, send_time) VALUES (?, ?, FROM_UNIXTIME(?))",
                      from, content, std::uint32_t{1700000000})
        .insertId();
}

std::uint64_t SyncSuite::insertAction(int flag_type, std::uint32_t flag_id, std::uint32_t recv_uid,
                                      std::uint64_t post_mid, std::uint32_t status,
                                      const std::string& content) {
    // The returned hid is what sync requests compare against local_hid.
    return in()
        .db()
        ->execSqlSync(
            "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, "
            "content) VALUES (?, ?, ?, ?, ?, ?)",
            flag_type, flag_id, recv_uid, post_mid, status, content)
        .insertId();
}

}  // namespace zt::test::sync
