#include "ztlogin/src/mysql_market.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ztlogin/src/mysql_db_util.h"

using mysql_util::exec;
using mysql_util::report;
using web::orm::DbException;
using web::orm::Result;

Tmysql_market* g_mysql_market = nullptr;

namespace {

// The keyword's leading signed decimal number; 0 without digits or outside the 32-bit range.
std::int32_t keywordNumber(const std::string& keyword) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(keyword.c_str(), &end, 10);
    if (end == keyword.c_str() || errno == ERANGE) return 0;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(value);
}

Json::Value emptyEvents() {
    Json::Value list(Json::objectValue);
    list["count"] = 0u;
    list["events"] = Json::Value(Json::arrayValue);
    return list;
}

}  // namespace

void Tmysql_market::searchFriend(std::uint32_t uid, const std::string& keyword, JsonCallback callback,
                                 ErrorCallback onError) {
    const auto client = getDbClient();
    if (!client) return report(onError, mysql_util::noClientText());
    const std::int32_t number = keywordNumber(keyword);
    std::string sql = "SELECT u.uid, u.account, u.name FROM zelt_user u WHERE (u.account = ? OR u.name = ?";
    if (number != 0) sql += " OR u.uid = ?";
    sql +=
        ") AND u.uid != ? AND NOT EXISTS (SELECT 1 FROM zelt_groupuser gu1 JOIN zelt_groupuser gu2 ON "
        "gu1.gid = "
        "gu2.gid JOIN zelt_group g ON gu1.gid = g.gid WHERE g.ban_friend = 1 AND gu1.uid = ? AND gu2.uid = "
        "u.uid) "
        "LIMIT 1";
    auto onResult = [callback](const Result& r) {
        Json::Value found(Json::objectValue);
        found["uid"] = r.empty() ? 0u : r[0]["uid"].as<std::uint32_t>();
        found["name"] = r.empty() ? std::string() : r[0]["name"].as<std::string>();
        report(callback, found);
    };
    auto onFailure = [onError](const DbException& e) { report(onError, mysql_util::errorText(e)); };
    if (number != 0) {
        exec(client, sql, onResult, onFailure, keyword, keyword, number, uid, uid);
    } else {
        exec(client, sql, onResult, onFailure, keyword, keyword, uid, uid);
    }
}

void Tmysql_market::addFriendEvent(std::uint32_t ruid, std::uint32_t auid, const std::string& name,
                                   const std::string& message, std::function<void(std::uint32_t)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, kNoEvent);
    exec(
        client, "INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, ?, ?)",
        [callback](const Result& r) {
            report(callback, r.affectedRows() != 0 ? static_cast<std::uint32_t>(r.insertId()) : kNoEvent);
        },
        [callback](const DbException&) { report(callback, kNoEvent); }, ruid, auid, name, message);
}

void Tmysql_market::delFriendEventEx(std::uint32_t ruid, std::uint32_t auid, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "DELETE FROM zelt_event WHERE ruid = ? AND auid = ?",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, ruid, auid);
}

void Tmysql_market::add_friend_node(std::uint32_t a, std::uint32_t b,
                                    std::function<void(std::uint64_t)> callback, ErrorCallback onError) {
    const auto client = getDbClient();
    if (!client) {
        if (onError) return onError(mysql_util::noClientText());
        return report(callback, kNoEdge);
    }
    exec(
        client, "INSERT IGNORE INTO `zelt_friend` (ouid, uid) VALUES (?, ?), (?, ?)",
        [callback](const Result& r) {
            report(callback, r.affectedRows() != 0 ? static_cast<std::uint64_t>(r.insertId()) : kNoEdge);
        },
        [callback, onError](const DbException& e) {
            if (onError) return onError(mysql_util::errorText(e));
            report(callback, kNoEdge);
        },
        a, b, b, a);
}

void Tmysql_market::delFriendNode(std::uint32_t ouid, std::uint32_t uid, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "DELETE FROM zelt_friend WHERE ouid = ? AND uid = ?",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, ouid, uid);
}

void Tmysql_market::get_friend_list_ex_async(
    std::uint32_t uid, std::function<void(const std::vector<tag_user_fast_info>&)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::vector<tag_user_fast_info>());
    exec(
        client,
        "SELECT f.uid, u.aver, COALESCE(ms.state, 7) as state FROM zelt_friend f LEFT JOIN zelt_user u ON "
        "f.uid = "
        "u.uid LEFT JOIN zelt_mem_state ms ON f.uid = ms.uid WHERE f.ouid = " +
            std::to_string(uid),
        [callback](const Result& r) {
            std::vector<tag_user_fast_info> friends;
            friends.reserve(r.size());
            for (const auto row : r) {
                tag_user_fast_info info;
                info.uid = row["uid"].as<std::uint32_t>();
                info.aver = static_cast<std::uint16_t>(row["aver"].as<std::uint32_t>());
                const auto state = row["state"];
                info.state = state.isNull() ? 7 : static_cast<std::uint8_t>(state.as<std::uint32_t>());
                friends.push_back(info);
            }
            report(callback, friends);
        },
        [callback](const DbException&) { report(callback, std::vector<tag_user_fast_info>()); });
}

void Tmysql_market::get_offline_friend_event_list_async(std::uint32_t uid, JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, emptyEvents());
    exec(
        client,
        "SELECT iid, ruid, raccount, rname, rmessage, UNIX_TIMESTAMP(evtm) AS evtm FROM `zelt_event` WHERE "
        "auid = " +
            std::to_string(uid),
        [callback](const Result& r) {
            Json::Value list = emptyEvents();
            for (const auto row : r) {
                Json::Value event(Json::objectValue);
                for (const char* key : {"iid", "ruid", "raccount", "rname", "rmessage", "evtm"})
                    event[key] = row[key].as<std::string>();
                list["events"].append(event);
            }
            list["count"] = static_cast<Json::UInt>(r.size());
            report(callback, list);
        },
        [callback](const DbException&) { report(callback, emptyEvents()); });
}
