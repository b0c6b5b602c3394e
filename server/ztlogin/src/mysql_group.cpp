#include "ztlogin/src/mysql_group.h"

#include <array>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_message_user.h"

using mysql_util::query;
using mysql_util::queryThen;
using mysql_util::ran;
using mysql_util::report;
using mysql_util::rowsChanged;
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

}  // namespace

void Tmysql_group::updateGroupName(std::uint32_t gid, const std::string& name, BoolCallback callback) {
    query(getDbClient(), "UPDATE zelt_group SET name = ? WHERE gid = ?", callback, false, rowsChanged, name,
          gid);
}

void Tmysql_group::updateGroupShow(std::uint32_t gid, const std::string& shows, BoolCallback callback) {
    query(getDbClient(), "UPDATE zelt_group SET shows = ? WHERE gid = ?", callback, false, rowsChanged, shows,
          gid);
}

void Tmysql_group::updateGroupBoolField(std::uint32_t gid, const std::string& field, bool value,
                                        BoolCallback callback) {
    static constexpr std::array<const char*, 3> kFields = {"ban_speak", "hide_member", "ban_friend"};
    const char* column = nullptr;
    for (const char* name : kFields) {
        if (field == name) column = name;
    }
    if (column == nullptr) return report(callback, false);
    query(getDbClient(), std::string("UPDATE `zelt_group` SET `") + column + "` = ? WHERE gid = ?", callback,
          false, rowsChanged, value, gid);
}

void Tmysql_group::updateGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                           BoolCallback callback) {
    query(getDbClient(), "UPDATE zelt_groupuser SET nickname = ? WHERE gid = ? AND uid = ?", callback, false,
          rowsChanged, nickname, gid, uid);
}

void Tmysql_group::updateGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                                     BoolCallback callback) {
    if (mysql_util::isBlank(remark)) {
        query(getDbClient(), "DELETE FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
              callback, false, ran, uid, CHAT_TYPE_GROUP, gid);
        return;
    }
    query(getDbClient(), R"sql(
            INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, ?)
            ON DUPLICATE KEY UPDATE remark = VALUES(remark))sql",
          callback, false, rowsChanged, uid, CHAT_TYPE_GROUP, gid, remark);
}

void Tmysql_group::getGroupBasicInfo(std::uint32_t gid, JsonCallback callback) {
    const auto info = [](const Result& r) {
        Json::Value fields = defaultGroupInfo();
        if (!r.empty()) {
            const auto row = r[0];
            fields["name"] = row["name"].as<std::string>();
            fields["shows"] = row["shows"].as<std::string>();
            for (const char* flag : {"ban_speak", "hide_member", "ban_friend"})
                fields[flag] = row[flag].as<int>();
        }
        return fields;
    };
    query(getDbClient(),
          "SELECT name, shows, ban_speak, hide_member, ban_friend FROM zelt_group WHERE gid = ?", callback,
          defaultGroupInfo(), info, gid);
}

void Tmysql_group::get13GroupUserInfo(std::uint32_t uid, std::uint32_t gid, JsonCallback callback) {
    const auto client = getDbClient();
    queryThen(
        client, "SELECT uid, type, nickname FROM zelt_groupuser WHERE gid = ? ORDER BY rid ASC LIMIT 13",
        callback, Json::Value(Json::arrayValue),
        [client, uid, gid, callback](const Result& r) {
            Json::Value members(Json::arrayValue);
            bool requesterListed = false;
            for (const auto row : r) {
                const auto member = row["uid"].as<std::uint32_t>();
                requesterListed = requesterListed || member == uid;
                members.append(memberEntry(member, row));
            }
            if (requesterListed) return report(callback, members);
            // Without his own row the first thirteen are the answer.
            query(
                client, "SELECT type, nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", callback,
                members,
                [uid, members](const Result& own) {
                    Json::Value all = members;
                    if (!own.empty()) all.append(memberEntry(uid, own[0]));
                    return all;
                },
                gid, uid);
        },
        gid);
}

void Tmysql_group::getGroupMemberCount(std::uint32_t gid, std::function<void(std::uint32_t)> callback) {
    query(
        getDbClient(), "SELECT COUNT(*) as cnt FROM zelt_groupuser WHERE gid = ?", callback, 0u,
        [](const Result& r) { return r.empty() ? 0u : r[0]["cnt"].as<std::uint32_t>(); }, gid);
}

void Tmysql_group::getGroupMyNickname(std::uint32_t gid, std::uint32_t uid,
                                      std::function<void(const std::string&)> callback) {
    query(
        getDbClient(), "SELECT nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", callback,
        std::string(),
        [](const Result& r) { return r.empty() ? std::string() : r[0]["nickname"].as<std::string>(); }, gid,
        uid);
}

void Tmysql_group::getAllGroupMembers(std::uint32_t gid,
                                      std::function<void(const std::vector<std::uint32_t>&)> callback) {
    query(getDbClient(), "SELECT uid FROM zelt_groupuser WHERE gid = ?", callback,
          std::vector<std::uint32_t>(), mysql_util::uidColumn, gid);
}

void Tmysql_group::batchAddGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                        std::uint64_t firstmid, BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    std::string after = ", 0, ";
    after += std::to_string(firstmid);
    const std::string tuples = mysql_util::tupleList(uids, std::to_string(gid) + ", ", after);
    // Without a client a list of zeros fails as any other list does.
    if (tuples.empty()) return report(callback, client != nullptr);
    // A member who is in the group already keeps his row; the rest of the batch is still added.
    query(client,
          "INSERT INTO zelt_groupuser (gid, uid, type, firstmid) VALUES " + tuples +
              " ON DUPLICATE KEY UPDATE gid = gid",
          callback, false, rowsChanged);
}

void Tmysql_group::batchDeleteGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                           BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    const std::string tuples = mysql_util::tupleList(uids, std::to_string(gid) + ", ", "");
    // Without a client a list of zeros fails as any other list does.
    if (tuples.empty()) return report(callback, client != nullptr);
    query(client, "DELETE FROM zelt_groupuser WHERE (gid, uid) IN (" + tuples + ")", callback, false, ran);
}
