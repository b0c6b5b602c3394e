/*
 * Stores and reads groups (zelt_group), their members (zelt_groupuser) and each user's remark on a
 * group (zelt_remark), handing every result to a callback. Each update* method forwards to the
 * matching write* method and turns its Written result into a bool through changedFlag or ranFlag.
 * The write*, addGroupMembers and removeGroupMembers methods pass the Written result on unchanged.
 * The readers map a Result into JSON, a count, a string or a uid list. The batch methods skip uid
 * 0 and build one statement with a placeholder group per remaining uid, binding values in the same
 * order.
 */
#include "ztlogin/src/mysql_group.h"

#include <algorithm>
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

// Starts as nullptr; nothing in this file assigns it.
Tmysql_group* g_mysql_group = nullptr;

namespace {

// Gives every key getGroupBasicInfo returns, so a gid with no row still yields name "", shows ""
// and all three flags at 0.
Json::Value defaultGroupInfo() {
    Json::Value info(Json::objectValue);
    info["name"] = "";
    info["shows"] = "";
    info["ban_speak"] = 0;
    info["hide_member"] = 0;
    info["ban_friend"] = 0;
    return info;
}

// Builds the member object that both queries of get13GroupUserInfo append. The uid is passed in
// because the second query selects no uid column.
Json::Value memberEntry(std::uint32_t uid, const web::orm::Row& row) {
    Json::Value member(Json::objectValue);
    member["uid"] = uid;
    member["type"] = row["type"].as<std::uint32_t>();
    member["nickname"] = row["nickname"].as<std::string>();
    return member;
}

}  // namespace

// The bool comes from changedFlag, so this form cannot tell a refused write from one that changed
// nothing; writeGroupName can.
void Tmysql_group::updateGroupName(std::uint32_t gid, const std::string& name, BoolCallback callback) {
    writeGroupName(gid, name, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::updateGroupShow(std::uint32_t gid, const std::string& shows, BoolCallback callback) {
    writeGroupShow(gid, shows, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::updateGroupBoolField(std::uint32_t gid, const std::string& field, bool value,
                                        BoolCallback callback) {
    writeGroupBoolField(gid, field, value, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::updateGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                           BoolCallback callback) {
    writeGroupUserNickname(gid, uid, nickname, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::updateGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                                     BoolCallback callback) {
    // A removal counts as done once it ran, a stored remark once it changed the row.
    writeGroupRemark(uid, gid, remark,
                     mysql_util::isBlank(remark) ? mysql_util::ranFlag(std::move(callback))
                                                 : mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::writeGroupName(std::uint32_t gid, const std::string& name, WrittenCallback callback) {
    // Values bind in placeholder order: name first, then gid.
    mysql_util::write(getDbClient(), "UPDATE zelt_group SET name = ? WHERE gid = ?", callback, name, gid);
}

void Tmysql_group::writeGroupShow(std::uint32_t gid, const std::string& shows, WrittenCallback callback) {
    mysql_util::write(getDbClient(), "UPDATE zelt_group SET shows = ? WHERE gid = ?", callback, shows, gid);
}

void Tmysql_group::writeGroupBoolField(std::uint32_t gid, const std::string& field, bool value,
                                       WrittenCallback callback) {
    // A column name cannot be a placeholder, so only a pointer taken from this fixed list is ever
    // spliced into the SQL text. The caller's string is only compared against it.
    static constexpr std::array<const char*, 3> kFields = {"ban_speak", "hide_member", "ban_friend"};
    const char* column = nullptr;
    for (const char* name : kFields) {
        if (field == name) column = name;
    }
    // An unknown field never reaches the database: a default Written is reported, which the bool
    // form reports as false.
    if (column == nullptr) return report(callback, mysql_util::Written{});
    mysql_util::write(getDbClient(),
                      std::string("UPDATE `zelt_group` SET `") + column + "` = ? WHERE gid = ?", callback,
                      value, gid);
}

void Tmysql_group::writeGroupUserNickname(std::uint32_t gid, std::uint32_t uid, const std::string& nickname,
                                          WrittenCallback callback) {
    mysql_util::write(getDbClient(), "UPDATE zelt_groupuser SET nickname = ? WHERE gid = ? AND uid = ?",
                      callback, nickname, gid, uid);
}

void Tmysql_group::writeGroupRemark(std::uint32_t uid, std::uint32_t gid, const std::string& remark,
                                    WrittenCallback callback) {
    // Group remarks share zelt_remark with other kinds, told apart by flag_type CHAT_TYPE_GROUP
    // with the gid as flag_id.
    if (mysql_util::isBlank(remark)) {
        mysql_util::write(getDbClient(),
                          "DELETE FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?", callback,
                          uid, CHAT_TYPE_GROUP, gid);
        return;
    }
    // When the row clashes with a unique key, ON DUPLICATE KEY UPDATE replaces the remark text
    // instead of failing.
    mysql_util::write(getDbClient(), R"sql(
            INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, ?)
            ON DUPLICATE KEY UPDATE remark = VALUES(remark))sql",
                      callback, uid, CHAT_TYPE_GROUP, gid, remark);
}

void Tmysql_group::getGroupBasicInfo(std::uint32_t gid, JsonCallback callback) {
    // With no row the defaults stay. Otherwise the two texts are read as strings and each flag as
    // an int.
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

// The first query lists at most 13 members by ascending rid. A second query runs only when the
// requester is not among them.
void Tmysql_group::get13GroupUserInfo(std::uint32_t uid, std::uint32_t gid, JsonCallback callback) {
    const auto client = getDbClient();
    // The mapper captures client and callback so it can start the follow-up query itself instead
    // of returning a value.
    queryThen(
        client, "SELECT uid, type, nickname FROM zelt_groupuser WHERE gid = ? ORDER BY rid ASC LIMIT 13",
        callback, Json::Value(Json::arrayValue),
        [client, uid, gid, callback](const Result& r) {
            Json::Value members(Json::arrayValue);
            bool requesterListed = false;
            for (const auto row : r) {
                const auto member = row["uid"].as<std::uint32_t>();
                // Example: uid 7 is the fifteenth member of a 20-member group. The 13 rows omit 7,
                // so the follow-up query appends him and the callback gets 14 entries.
                requesterListed = requesterListed || member == uid;
                members.append(memberEntry(member, row));
            }
            if (requesterListed) return report(callback, members);
            // Without his own row the first thirteen are the answer.
            query(
                client, "SELECT type, nickname FROM zelt_groupuser WHERE gid = ? AND uid = ?", callback,
                members,
                [uid, members](const Result& own) {
                    // The captured members is const inside the lambda, so it is copied before the
                    // requester is appended.
                    Json::Value all = members;
                    // A requester who is not a member at all finds no row, and the first thirteen
                    // are reported alone.
                    if (!own.empty()) all.append(memberEntry(uid, own[0]));
                    return all;
                },
                gid, uid);
        },
        gid);
}

void Tmysql_group::getGroupMemberCount(std::uint32_t gid, std::function<void(std::uint32_t)> callback) {
    // COUNT(*) returns one row even for an unknown gid, giving 0. The empty check only guards the
    // row access.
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
    // uidColumn maps each row's uid into the vector handed to the callback.
    query(getDbClient(), "SELECT uid FROM zelt_groupuser WHERE gid = ?", callback,
          std::vector<std::uint32_t>(), mysql_util::uidColumn, gid);
}

namespace {

// True when the list names nobody: nothing to write, and so nothing that can fail but a missing client.
bool namesNobody(const std::vector<std::uint32_t>& uids) {
    // all_of is true for an empty vector, so {} and {0, 0} both count as naming nobody.
    return std::all_of(uids.begin(), uids.end(), [](std::uint32_t uid) { return uid == 0; });
}

void reportNothingToWrite(const mysql_util::DbClientPtr& client,
                          const mysql_util::WrittenCallback& callback) {
    // With a client, the result is writtenOf an empty Result; without one it is notWritten. A
    // missing client is therefore the only way such a batch fails.
    report(callback, client ? mysql_util::writtenOf(Result()) : mysql_util::notWritten(nullptr));
}

}  // namespace

// Example: {} reports true. {0, 0} reports true with a client and false without one. Any list with
// a nonzero uid goes to addGroupMembers.
void Tmysql_group::batchAddGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                        std::uint64_t firstmid, BoolCallback callback) {
    // Without a client a list of zeros fails as any other list does.
    if (namesNobody(uids)) return report(callback, uids.empty() || getDbClient() != nullptr);
    addGroupMembers(gid, uids, firstmid, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_group::batchDeleteGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                           BoolCallback callback) {
    // Only an empty list short-cuts here. A list of zeros goes on to removeGroupMembers, which
    // handles it through reportNothingToWrite.
    if (uids.empty()) return report(callback, true);
    // ranFlag makes the bool depend on the delete having run, not on how many of the uids were
    // members.
    removeGroupMembers(gid, uids, mysql_util::ranFlag(std::move(callback)));
}

namespace {

// "(<row>), ..." once for each uid but 0.
std::string rowsFor(const std::vector<std::uint32_t>& uids, const char* row) {
    // Example: uids {5, 0, 9} with row "(?, ?)" give "(?, ?), (?, ?)".
    std::string text;
    for (const std::uint32_t uid : uids) {
        // Zeros are skipped here exactly as in the binder loops, so the placeholder count matches
        // the values bound.
        if (uid == 0) continue;
        if (!text.empty()) text += ", ";
        text += row;
    }
    return text;
}

}  // namespace

void Tmysql_group::addGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                   std::uint64_t firstmid, WrittenCallback callback) {
    const auto client = getDbClient();
    // Without this guard rowsFor would return "", leaving an empty VALUES list in the SQL.
    if (namesNobody(uids)) return reportNothingToWrite(client, callback);
    // A member who is in the group already keeps his row; the rest of the batch is still added.
    mysql_util::writeBound(client,
                           "INSERT INTO zelt_groupuser (gid, uid, type, firstmid) VALUES " +
                               rowsFor(uids, "(?, ?, 0, ?)") + " ON DUPLICATE KEY UPDATE gid = gid",
                           callback, [&](web::orm::SqlBinder& binder) {
                               // Each uid binds gid, uid, firstmid, matching "(?, ?, 0, ?)" with
                               // type fixed at 0. For {5, 0, 9} that is six values for six
                               // placeholders.
                               for (const std::uint32_t uid : uids) {
                                   if (uid != 0) binder << gid << uid << firstmid;
                               }
                           });
}

void Tmysql_group::removeGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                      WrittenCallback callback) {
    const auto client = getDbClient();
    if (namesNobody(uids)) return reportNothingToWrite(client, callback);
    // The row constructor (gid, uid) IN (...) deletes only pairs in this gid, one placeholder pair
    // per nonzero uid.
    mysql_util::writeBound(client,
                           "DELETE FROM zelt_groupuser WHERE (gid, uid) IN (" + rowsFor(uids, "(?, ?)") + ")",
                           callback, [&](web::orm::SqlBinder& binder) {
                               // Binds gid then uid per nonzero uid, in the order rowsFor wrote
                               // the pairs.
                               for (const std::uint32_t uid : uids) {
                                   if (uid != 0) binder << gid << uid;
                               }
                           });
}

void Tmysql_group::findGroupMembers(std::uint32_t gid, const std::vector<std::uint32_t>& uids,
                                    std::function<void(std::optional<std::vector<std::uint32_t>>)> callback) {
    using Found = std::optional<std::vector<std::uint32_t>>;
    const auto client = getDbClient();
    // Naming nobody gives an empty list with a client and no answer without one, matching what a
    // query would report.
    if (namesNobody(uids)) return report(callback, client ? Found(std::vector<std::uint32_t>()) : Found());
    // The uids go into the SQL text through joinIds, while gid is bound. The fallback Found() is
    // the empty optional, so the callback can tell "could not ask" from "no members found".
    query(
        client,
        "SELECT uid FROM zelt_groupuser WHERE gid = ? AND uid IN (" + mysql_util::joinIds(uids, ", ", true) +
            ")",
        callback, Found(), [](const Result& r) { return Found(mysql_util::uidColumn(r)); }, gid);
}
