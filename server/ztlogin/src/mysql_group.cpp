#include "ztlogin/src/mysql_group.h"

#include <array>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_message_user.h"

using mysql_util::exec;
using mysql_util::report;
using web::orm::DbException;
using web::orm::Result;

Tmysql_group* g_mysql_group = nullptr;

namespace {

Json::Value defaultGroupInfo() {
    Json::Value info(Json::objectValue);
    info["name"] = "";
    info["shows"] = "";
    info["ban_speak"] = 0;
    info["hide_member"] = 0;
    info["ban_friend"] = 0;
    return info;
}

Json::Value memberEntry(std::uint32_t uid, const web::orm::Row& row) {
    Json::Value member(Json::objectValue);
    member["uid"] = uid;
    member["type"] = row["type"].as<std::uint32_t>();
    member["nickname"] = row["nickname"].as<std::string>();
    return member;
}

// An update whose callback reports whether the driver counted a changed row.
template <typename... Args>
void updateRows(const mysql_util::DbClientPtr& client, const std::string& sql,
                Tmysql_group::BoolCallback callback, Args&&... args) {
    if (!client) return report(callback, false);
    exec(
        client, sql, [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, std::forward<Args>(args)...);
}

}  // namespace

void Tmysql_group::updateGroupName(std::uint32_t gid, const std::string& name, BoolCallback callback) {
    updateRows(getDbClient(), "UPDATE zelt_group SET name = ? WHERE gid = ?", std::move(callback), name, gid);
}

void Tmysql_group::updateGroupShow(std::uint32_t gid, const std::string& shows, BoolCallback callback) {
    updateRows(getDbClient(), "UPDATE zelt_group SET shows = ? WHERE gid = ?", std::move(callback), shows,
               gid);
}

void Tmysql_group::updateGroupBoolField(std::uint32_t gid, const std::string& field, bool value,
                                        BoolCallback callback) {
    static constexpr std::array<const char*, 3> kFields = {"ban_speak", "hide_member", "ban_friend"};
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    const char* column = nullptr;
    for (const char* name : kFields) {
        if (field == name) column = name;
    }
    if (column == nullptr) return report(callback, false);
    updateRows(client, std::string("UPDATE `zelt_group` SET `") + column + "` = ? WHERE gid = ?",
               std::move(callback), value, gid);
}

void Tmysql_group::updateGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                           BoolCallback callback) {
    updateRows(getDbClient(), "UPDATE zelt_groupuser SET nickname = ? WHERE gid = ? AND uid = ?",
               std::move(callback), nickname, gid, uid);
}

void Tmysql_group::updateGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                                     BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    if (mysql_util::isBlank(remark)) {
        exec(
            client, "DELETE FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
            [callback](const Result&) { report(callback, true); },
            [callback](const DbException&) { report(callback, false); }, uid, CHAT_TYPE_GROUP, gid);
        return;
    }
    updateRows(
        client,
        "INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, ?) ON DUPLICATE KEY "
        "UPDATE remark = VALUES(remark)",
        std::move(callback), uid, CHAT_TYPE_GROUP, gid, remark);
}

void Tmysql_group::getGroupBasicInfo(std::uint32_t gid, JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, defaultGroupInfo());
    exec(
        client, "SELECT name, shows, ban_speak, hide_member, ban_friend FROM zelt_group WHERE gid = ?",
        [callback](const Result& r) {
            Json::Value info = defaultGroupInfo();
            if (!r.empty()) {
                const auto row = r[0];
                info["name"] = row["name"].as<std::string>();
                info["shows"] = row["shows"].as<std::string>();
                for (const char* flag : {"ban_speak", "hide_member", "ban_friend"})
                    info[flag] = row[flag].as<int>();
            }
            report(callback, info);
        },
        [callback](const DbException&) { report(callback, defaultGroupInfo()); }, gid);
}

void Tmysql_group::get13GroupUserInfo(std::uint32_t uid, std::uint32_t gid, JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, Json::Value(Json::arrayValue));
    exec(
        client, "SELECT uid, type, nickname FROM zelt_groupuser WHERE gid = ? ORDER BY rid ASC LIMIT 13",
        [client, uid, gid, callback](const Result& r) {
            Json::Value members(Json::arrayValue);
            bool requesterListed = false;
            for (const auto row : r) {
                const auto member = row["uid"].as<std::uint32_t>();
                requesterListed = requesterListed || member == uid;
                members.append(memberEntry(member, row));
            }
            if (requesterListed) return report(callback, members);
            exec(
                client, "SELECT type, nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?",
                [uid, callback, members](const Result& own) {
                    Json::Value all = members;
                    if (!own.empty()) all.append(memberEntry(uid, own[0]));
                    report(callback, all);
                },
                [callback, members](const DbException&) { report(callback, members); }, gid, uid);
        },
        [callback](const DbException&) { report(callback, Json::Value(Json::arrayValue)); }, gid);
}

void Tmysql_group::getGroupMemberCount(std::uint32_t gid, std::function<void(std::uint32_t)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, 0u);
    exec(
        client, "SELECT COUNT(*) as cnt FROM zelt_groupuser WHERE gid = ?",
        [callback](const Result& r) { report(callback, r.empty() ? 0u : r[0]["cnt"].as<std::uint32_t>()); },
        [callback](const DbException&) { report(callback, 0u); }, gid);
}

void Tmysql_group::getGroupMyNickname(std::uint32_t gid, std::uint32_t uid,
                                      std::function<void(const std::string&)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::string());
    exec(
        client, "SELECT nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?",
        [callback](const Result& r) {
            report(callback, r.empty() ? std::string() : r[0]["nickname"].as<std::string>());
        },
        [callback](const DbException&) { report(callback, std::string()); }, gid, uid);
}

void Tmysql_group::getAllGroupMembers(std::uint32_t gid,
                                      std::function<void(const std::vector<std::uint32_t>&)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::vector<std::uint32_t>());
    exec(
        client, "SELECT uid FROM zelt_groupuser WHERE gid = ?",
        [callback](const Result& r) {
            std::vector<std::uint32_t> ids;
            ids.reserve(r.size());
            for (const auto row : r) ids.push_back(row["uid"].as<std::uint32_t>());
            report(callback, ids);
        },
        [callback](const DbException&) { report(callback, std::vector<std::uint32_t>()); }, gid);
}

void Tmysql_group::batchAddGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                        std::uint64_t firstmid, BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    const std::string head = "(" + std::to_string(gid) + ", ";
    const std::string tail = ", 0, " + std::to_string(firstmid) + ")";
    std::string tuples;
    for (const std::uint32_t uid : uids) {
        if (uid == 0) continue;
        if (!tuples.empty()) tuples += ", ";
        tuples += head + std::to_string(uid) + tail;
    }
    if (tuples.empty()) return report(callback, true);
    // A member who is in the group already keeps his row; the rest of the batch is still added.
    updateRows(client,
               "INSERT INTO zelt_groupuser (gid, uid, type, firstmid) VALUES " + tuples +
                   " ON DUPLICATE KEY UPDATE gid = gid",
               std::move(callback));
}

void Tmysql_group::batchDeleteGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                           BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    std::string tuples;
    for (const std::uint32_t uid : uids) {
        if (uid == 0) continue;
        if (!tuples.empty()) tuples += ", ";
        tuples += "(" + std::to_string(gid) + ", " + std::to_string(uid) + ")";
    }
    if (tuples.empty()) return report(callback, true);
    exec(
        client, "DELETE FROM zelt_groupuser WHERE (gid, uid) IN (" + tuples + ")",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); });
}
