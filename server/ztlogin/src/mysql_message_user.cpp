#include "ztlogin/src/mysql_message_user.h"

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_message_util.h"

using mysql_util::exec;
using mysql_util::report;
using web::orm::DbException;
using web::orm::Result;

Tmysql_message_user* g_mysql_message_user = nullptr;

namespace {

const std::string kNextPostSql =
    "SELECT COALESCE(MAX(seq), 0) + 1 AS next_seq FROM (   SELECT send_post AS seq FROM zelt_msg_data_user "
    "WHERE "
    "send_uid = ?    UNION ALL    SELECT recv_post AS seq FROM zelt_msg_data_user WHERE recv_uid = ?) AS "
    "combined";

std::uint32_t nextPost(const Result& r) {
    return r.empty() ? 0u : r[0]["next_seq"].as<std::uint32_t>();
}

const std::string kClearSql = " WHERE (send_uid = ? AND recv_uid = ?)    OR (send_uid = ? AND recv_uid = ?)";

}  // namespace

void Tmysql_message_user::save_user_message_data_async(std::uint32_t send_uid, std::uint32_t recv_uid,
                                                       std::uint32_t send_post, std::uint32_t recv_post,
                                                       const std::string& content, std::uint32_t send_time,
                                                       std::uint64_t ref_mid, MidCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::uint64_t{0});
    exec(
        client,
        "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time, "
        "ref_mid) "
        "VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)",
        [callback](const Result& r) { report(callback, static_cast<std::uint64_t>(r.insertId())); },
        [callback](const DbException&) { report(callback, std::uint64_t{0}); }, send_uid, recv_uid, send_post,
        recv_post, content, send_time, ref_mid);
}

std::uint32_t Tmysql_message_user::get_user_max_post_mid(std::uint32_t uid) {
    return mysql_util::execBlocking<std::uint32_t>(getDbClient(), kNextPostSql, 0, nextPost, uid, uid);
}

void Tmysql_message_user::get_user_max_post_mid_async(std::uint32_t uid,
                                                      std::function<void(std::uint32_t)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, 0u);
    exec(
        client, kNextPostSql, [callback](const Result& r) { report(callback, nextPost(r)); },
        [callback](const DbException&) { report(callback, 0u); }, uid, uid);
}

void Tmysql_message_user::update_user_message_content(std::uint64_t mid, const std::string& content,
                                                      BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "UPDATE zelt_msg_data_user SET content = ? WHERE mid = ?",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, content, mid);
}

void Tmysql_message_user::update_user_message_content_of_pair(std::uint64_t mid, std::uint32_t send_uid,
                                                              std::uint32_t recv_uid,
                                                              const std::string& content,
                                                              BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "UPDATE zelt_msg_data_user SET content = ? WHERE mid = ? AND send_uid = ? AND recv_uid = ?",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, content, mid, send_uid, recv_uid);
}

void Tmysql_message_user::get_user_message_mid(
    std::uint32_t send_uid, std::uint32_t recv_uid, std::uint32_t send_post, std::uint32_t recv_post,
    std::function<void(std::uint64_t, const std::string&)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::uint64_t{0}, mysql_util::noClientText());
    auto found = [callback](const Result& r) {
        if (r.empty()) return report(callback, std::uint64_t{0}, std::string("Message not found"));
        report(callback, r[0]["mid"].as<std::uint64_t>(), std::string());
    };
    auto failed = [callback](const DbException& e) {
        report(callback, std::uint64_t{0}, std::string(e.base().what()));
    };
    if (send_post != 0) {
        exec(client, "SELECT mid FROM zelt_msg_data_user WHERE send_uid = ? AND send_post = ?", found, failed,
             send_uid, send_post);
    } else {
        exec(client, "SELECT mid FROM zelt_msg_data_user WHERE recv_uid = ? AND recv_post = ?", found, failed,
             recv_uid, recv_post);
    }
}

void Tmysql_message_user::get_user_all_messages(std::uint32_t uid, std::uint32_t post_from,
                                                std::uint64_t post_to, JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, Json::Value(Json::arrayValue));
    exec(
        client,
        "SELECT mid,       send_uid,        recv_uid,        send_post,        recv_post,        content,    "
        "    "
        "UNIX_TIMESTAMP(send_time) as send_time,        ref_mid FROM zelt_msg_data_user WHERE (    (send_uid "
        "= ? AND "
        "send_post > ? AND send_post <= ?)    OR     (recv_uid = ? AND recv_post > ? AND recv_post <= "
        "?))ORDER BY     "
        "CASE         WHEN send_uid = ? THEN send_post        ELSE recv_post    END DESC;",
        [uid, callback](const Result& r) {
            Json::Value messages(Json::arrayValue);
            for (const auto row : r) {
                Json::Value m(Json::objectValue);
                const auto sender = row["send_uid"].as<std::uint32_t>();
                m["server_mid"] = static_cast<Json::UInt64>(row["mid"].as<std::uint64_t>());
                m["send_uid"] = sender;
                m["recv_uid"] = row["recv_uid"].as<std::uint32_t>();
                m["post_mid"] = sender == uid ? row["send_post"].as<std::uint32_t>()
                                              : row["recv_post"].as<std::uint32_t>();
                m["content"] = row["content"].as<std::string>();
                m["send_time"] = row["send_time"].as<std::uint32_t>();
                m["ref_mid"] = static_cast<Json::UInt64>(row["ref_mid"].as<std::uint64_t>());
                messages.append(m);
            }
            report(callback, messages);
        },
        [callback](const DbException&) { report(callback, Json::Value(Json::arrayValue)); }, uid, post_from,
        post_to, uid, post_from, post_to, uid);
}

void Tmysql_message_user::clearUserMessage(std::uint32_t a, std::uint32_t b, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    auto failed = [callback](const DbException&) { report(callback, false); };
    exec(
        client, "DELETE FROM zelt_msg_data_user" + kClearSql,
        [client, a, b, callback, failed](const Result&) {
            exec(
                client, "DELETE FROM zelt_msg_status_user" + kClearSql,
                [callback](const Result&) { report(callback, true); }, failed, a, b, b, a);
        },
        failed, a, b, b, a);
}

void Tmysql_message_user::save_user_message_status_async(std::uint64_t mid, std::uint32_t send_uid,
                                                         std::uint32_t recv_uid, std::uint32_t status,
                                                         BoolCallback callback) {
    mysql_util::query(
        getDbClient(),
        "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, ?)", callback,
        false, mysql_util::rowsChanged, mid, send_uid, recv_uid, status);
}

void Tmysql_message_user::update_user_message_status(const std::vector<std::uint64_t>& mids,
                                                     std::int32_t send_uid, std::int32_t recv_uid,
                                                     std::uint32_t flags, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client || mids.empty()) return report(callback, false);
    // Each reported bit counts on its own: a row missing any of them takes the missing ones and
    // their time stamps, while bits it has already keep their first stamp. The time columns come
    // before status so that they test the stored bits.
    std::string sql = "UPDATE zelt_msg_status_user SET ";
    for (const auto& c : mysql_util::kStatusColumns) {
        if ((flags & c.bit) == 0) continue;
        sql += std::string(c.column) + " = IF((status & " + std::to_string(c.bit) +
               ") = 0, CURRENT_TIMESTAMP, " + c.column + "), ";
    }
    sql += "status = status | ? WHERE send_uid = ? AND recv_uid = ? AND mid IN " +
           mysql_util::placeholderList(mids.size()) + " AND (status & ?) != ?";
    auto binder = *client << sql;
    binder << flags << send_uid << recv_uid;
    for (const std::uint64_t mid : mids) binder << mid;
    binder << flags << flags;
    binder >>
        mysql_util::onResult([callback](const Result& r) { report(callback, r.affectedRows() != 0); }) >>
        mysql_util::onError([callback](const DbException&) { report(callback, false); });
}

void Tmysql_message_user::get_user_message_status(
    std::int32_t send_uid, std::int32_t recv_uid, const std::vector<std::uint64_t>& mids,
    std::function<void(const std::vector<std::pair<std::uint64_t, std::uint32_t>>&)> callback) {
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    const auto client = getDbClient();
    if (!client || mids.empty()) return report(callback, Pairs());
    auto binder =
        *client << "SELECT mid, status FROM zelt_msg_status_user WHERE send_uid = ? AND recv_uid = ? AND "
                   "mid IN " +
                       mysql_util::placeholderList(mids.size()) + " ORDER BY mid ASC";
    binder << send_uid << recv_uid;
    for (const std::uint64_t mid : mids) binder << mid;
    binder >> mysql_util::onResult([callback](const Result& r) {
        Pairs pairs;
        pairs.reserve(r.size());
        for (const auto row : r)
            pairs.emplace_back(row["mid"].as<std::uint64_t>(), row["status"].as<std::uint32_t>());
        report(callback, pairs);
    }) >>
        mysql_util::onError([callback](const DbException&) { report(callback, Pairs()); });
}

void Tmysql_message_user::get_message_status_detail(std::uint32_t recv_uid, std::uint64_t mid,
                                                    JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, Json::Value());
    exec(
        client,
        "SELECT sent_time, delivered_time, read_time, edited_time, revoked_time, deleted_time, status FROM "
        "`zelt_msg_status_user` WHERE mid = ? AND recv_uid = ?",
        [callback](const Result& r) { report(callback, mysql_util::statusDetail(r)); },
        [callback](const DbException&) { report(callback, Json::Value()); }, mid, recv_uid);
}

void Tmysql_message_user::save_user_offline_message_async(std::uint64_t mid, std::uint32_t send_uid,
                                                          std::uint32_t recv_uid, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "INSERT INTO zelt_msg_offline_user (mid, send_uid, recv_uid) VALUES (?, ?, ?)",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, mid, send_uid, recv_uid);
}

void Tmysql_message_user::get_message_count_async(
    std::uint32_t recv_uid, std::function<void(const std::map<std::uint32_t, std::uint32_t>&)> callback) {
    using Counts = std::map<std::uint32_t, std::uint32_t>;
    const auto client = getDbClient();
    if (!client) return report(callback, Counts());
    exec(
        client,
        "SELECT send_uid, COUNT(*) AS count FROM zelt_msg_offline_user WHERE recv_uid = ? GROUP BY send_uid",
        [callback](const Result& r) {
            Counts counts;
            for (const auto row : r)
                counts[row["send_uid"].as<std::uint32_t>()] = row["count"].as<std::uint32_t>();
            report(callback, counts);
        },
        [callback](const DbException&) { report(callback, Counts()); }, recv_uid);
}

void Tmysql_message_user::save_message_action_history(std::int32_t flag_type, std::uint32_t flag_id,
                                                      std::uint32_t recv_uid, std::uint64_t post_mid,
                                                      std::uint32_t status, const std::string& content,
                                                      MidCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::uint64_t{0});
    auto saved = [callback](const Result& r) { report(callback, static_cast<std::uint64_t>(r.insertId())); };
    auto failed = [callback](const DbException&) { report(callback, std::uint64_t{0}); };
    const std::string head = "INSERT INTO zelt_msg_action_history";
    if (content.empty()) {
        exec(client, head + " (flag_type, flag_id, recv_uid, post_mid, status) VALUES (?, ?, ?, ?, ?)", saved,
             failed, flag_type, flag_id, recv_uid, post_mid, status);
    } else {
        exec(client,
             head + " (flag_type, flag_id, recv_uid, post_mid, status, content) VALUES (?, ?, ?, ?, ?, ?)",
             saved, failed, flag_type, flag_id, recv_uid, post_mid, status, content);
    }
}

void Tmysql_message_user::save_message_action_history_ex(std::int32_t flag_type, std::uint32_t id_a,
                                                         std::uint64_t post_a, std::uint32_t id_b,
                                                         std::uint64_t post_b, std::uint32_t status,
                                                         const std::string& content, MidCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::uint64_t{0});
    const std::uint32_t r = flag_type == CHAT_TYPE_GROUP ? id_b : 0;
    auto saved = [callback](const Result& result) {
        report(callback, static_cast<std::uint64_t>(result.insertId()));
    };
    auto failed = [callback](const DbException&) { report(callback, std::uint64_t{0}); };
    const std::string head = "INSERT INTO zelt_msg_action_history";
    if (content.empty()) {
        exec(client,
             head +
                 " (flag_type, flag_id, recv_uid, post_mid, status) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
             saved, failed, flag_type, id_a, r, post_a, status, flag_type, id_b, r, post_b, status);
    } else {
        exec(client,
             head +
                 " (flag_type, flag_id, recv_uid, post_mid, status, content) VALUES (?, ?, ?, ?, ?, ?), (?, "
                 "?, ?, ?, "
                 "?, ?)",
             saved, failed, flag_type, id_a, r, post_a, status, content, flag_type, id_b, r, post_b, status,
             content);
    }
}

void Tmysql_message_user::get_max_action_history_id_async(std::int32_t flag_type, std::int32_t flag_id,
                                                          std::int32_t recv_uid, MidCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::uint64_t{0});
    auto found = [callback](const Result& r) {
        report(callback, r.empty() ? std::uint64_t{0} : r[0]["max_hid"].as<std::uint64_t>());
    };
    auto failed = [callback](const DbException&) { report(callback, std::uint64_t{0}); };
    const std::string head = "SELECT MAX(hid) AS max_hid FROM zelt_msg_action_history";
    if (flag_type == CHAT_TYPE_GROUP) {
        exec(client, head + " WHERE flag_type = ? AND flag_id = ? AND recv_uid = ?", found, failed, flag_type,
             flag_id, recv_uid);
    } else {
        exec(client, head + " WHERE flag_type = ? AND flag_id = ?", found, failed, flag_type, flag_id);
    }
}

void Tmysql_message_user::get_message_action_history(std::int32_t flag_type, std::uint32_t flag_id,
                                                     std::uint32_t recv_uid, std::uint64_t hid,
                                                     JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, Json::Value(Json::arrayValue));
    auto found = [callback](const Result& r) {
        Json::Value rows(Json::arrayValue);
        for (const auto row : r) {
            Json::Value h(Json::objectValue);
            h["hid"] = static_cast<Json::UInt64>(row["hid"].as<std::uint64_t>());
            h["post_mid"] = static_cast<Json::UInt64>(row["post_mid"].as<std::uint64_t>());
            h["status"] = row["status"].as<std::uint32_t>();
            h["content"] = row["content"].as<std::string>();
            rows.append(h);
        }
        report(callback, rows);
    };
    auto failed = [callback](const DbException&) { report(callback, Json::Value(Json::arrayValue)); };
    const std::string head = "SELECT hid, post_mid, status, content FROM zelt_msg_action_history";
    if (flag_type == CHAT_TYPE_GROUP) {
        // A member's own rows and the rows meant for every member (recipient 0): a revoke or edit
        // is stored once for the whole group.
        exec(client,
             head +
                 " WHERE flag_type = ? AND flag_id = ? AND (recv_uid = ? OR recv_uid = 0) AND hid > ? ORDER "
                 "BY "
                 "hid DESC",
             found, failed, flag_type, flag_id, recv_uid, hid);
    } else {
        exec(client, head + " WHERE flag_type = ? AND flag_id = ? AND hid > ? ORDER BY hid DESC", found,
             failed, flag_type, flag_id, hid);
    }
}
