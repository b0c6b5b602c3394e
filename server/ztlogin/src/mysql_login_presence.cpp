// Presence rows and user lists, remarks and user data versions.
#include <memory>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_user.h"

using mysql_util::exec;
using mysql_util::execBlocking;
using mysql_util::report;
using web::orm::DbException;
using web::orm::Result;

namespace {

constexpr int kOfflineState = 7;

std::vector<std::uint32_t> uidColumn(const Result& r) {
    std::vector<std::uint32_t> ids;
    ids.reserve(r.size());
    for (const auto row : r) ids.push_back(row["uid"].as<std::uint32_t>());
    return ids;
}

// Sends a statement whose rows are one uid column, reported as an id list (empty on failure).
template <typename... Args>
void selectIds(const mysql_util::DbClientPtr& client, const std::string& sql,
               Tmysql_login::IdsCallback callback, Args&&... args) {
    if (!client) return report(callback, std::vector<std::uint32_t>());
    exec(
        client, sql, [callback](const Result& r) { report(callback, uidColumn(r)); },
        [callback](const DbException&) { report(callback, std::vector<std::uint32_t>()); },
        std::forward<Args>(args)...);
}

// The same with an error callback that receives the failure text instead of an empty list.
template <typename... Args>
void selectIdsOrError(const mysql_util::DbClientPtr& client, const std::string& sql,
                      Tmysql_login::IdsCallback callback, Tmysql_login::ErrorCallback onError,
                      Args&&... args) {
    if (!client) return report(onError, mysql_util::noClientText());
    exec(
        client, sql, [callback](const Result& r) { report(callback, uidColumn(r)); },
        [onError](const DbException& e) { report(onError, mysql_util::errorText(e)); },
        std::forward<Args>(args)...);
}

}  // namespace

bool Tmysql_login::addUserState(std::int32_t uid, std::int32_t state) {
    return execBlocking<bool>(
        getDbClient(), "REPLACE INTO zelt_mem_state (uid, state) VALUES (?, ?)", false,
        [](const Result& r) { return r.affectedRows() != 0; }, uid, state);
}

bool Tmysql_login::removeUserState(std::int32_t uid) {
    return execBlocking<bool>(
        getDbClient(), "DELETE FROM zelt_mem_state WHERE uid = ?", false,
        [](const Result& r) { return r.affectedRows() != 0; }, uid);
}

void Tmysql_login::getUserState(std::int32_t uid, IntCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, kOfflineState);
    exec(
        client, "SELECT `state` FROM `zelt_mem_state` WHERE `uid` = ?",
        [callback](const Result& r) {
            report(callback, r.empty() ? kOfflineState : r[0]["state"].as<int>());
        },
        [callback](const DbException&) { report(callback, kOfflineState); }, uid);
}

void Tmysql_login::getUserStatesBatch(const std::vector<std::int32_t>& uids,
                                      std::function<void(std::map<int, int>)> callback) {
    const auto client = getDbClient();
    if (!client || uids.empty()) return report(callback, std::map<int, int>());
    exec(
        client,
        "SELECT `uid`, `state` FROM `zelt_mem_state` WHERE `uid` IN (" +
            mysql_util::joinIds(uids, ",", false) + ")",
        [callback](const Result& r) {
            std::map<int, int> states;
            for (const auto row : r) states[row["uid"].as<int>()] = row["state"].as<int>();
            report(callback, std::move(states));
        },
        [callback](const DbException&) { report(callback, std::map<int, int>()); });
}

void Tmysql_login::getAllUserStates_ex_async(
    std::function<void(const std::vector<tag_user_fast_info>&)> callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::vector<tag_user_fast_info>());
    exec(
        client,
        "SELECT u.uid, u.aver, COALESCE(ms.state, " + std::to_string(kOfflineState) +
            ") as state FROM zelt_user u LEFT JOIN zelt_mem_state ms ON u.uid = ms.uid",
        [callback](const Result& r) {
            std::vector<tag_user_fast_info> list;
            list.reserve(r.size());
            for (const auto row : r) {
                tag_user_fast_info info;
                info.uid = row["uid"].as<std::uint32_t>();
                info.aver = static_cast<std::uint16_t>(row["aver"].as<std::uint32_t>());
                const auto state = row["state"];
                info.state =
                    state.isNull() ? kOfflineState : static_cast<std::uint8_t>(state.as<std::uint32_t>());
                list.push_back(info);
            }
            report(callback, list);
        },
        [callback](const DbException&) { report(callback, std::vector<tag_user_fast_info>()); });
}

void Tmysql_login::getAllOnlineUsers(IdsCallback callback) {
    selectIds(getDbClient(), "SELECT uid FROM zelt_mem_state", std::move(callback));
}

void Tmysql_login::getAllUsers(IdsCallback callback) {
    selectIds(getDbClient(), "SELECT uid FROM zelt_user", std::move(callback));
}

void Tmysql_login::getAllDeptUsers(std::uint32_t did, IdsCallback callback) {
    selectIds(getDbClient(), "SELECT uid FROM zelt_deptuser WHERE did = ?", std::move(callback), did);
}

void Tmysql_login::getGroupUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError) {
    selectIdsOrError(getDbClient(), "SELECT uid FROM zelt_groupuser WHERE gid = ?", std::move(callback),
                     std::move(onError), gid);
}

void Tmysql_login::getGroupMuteUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError) {
    selectIdsOrError(getDbClient(),
                     "SELECT uid FROM zelt_mute WHERE flag_type = ? AND flag_id = ? AND mute_rule = ?",
                     std::move(callback), std::move(onError), CHAT_TYPE_GROUP, gid, GROUP_MUTE_RULE_MUTED);
}

void Tmysql_login::getGroupUserList(
    std::int32_t gid,
    std::function<void(const std::vector<std::uint32_t>&, const std::vector<std::uint32_t>&)> callback,
    ErrorCallback onError) {
    getGroupUsers(
        gid,
        [this, gid, callback, onError](const std::vector<std::uint32_t>& members) {
            getGroupMuteUsers(
                gid,
                [callback, members](const std::vector<std::uint32_t>& muted) {
                    report(callback, members, muted);
                },
                onError);
        },
        onError);
}

void Tmysql_login::get_friend_pure_list(std::int32_t uid, IdsCallback callback, ErrorCallback onError) {
    selectIdsOrError(getDbClient(), "SELECT uid FROM zelt_friend WHERE ouid = ?", std::move(callback),
                     std::move(onError), uid);
}

void Tmysql_login::getRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                             TextCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::string());
    exec(
        client, "SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
        [callback](const Result& r) {
            report(callback, r.empty() ? std::string() : r[0]["remark"].as<std::string>());
        },
        [callback](const DbException&) { report(callback, std::string()); }, uid, flag_type, flag_id);
}

void Tmysql_login::updateRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                                const std::string& remark, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    if (mysql_util::isBlank(remark)) return deleteRemark(uid, flag_type, flag_id, std::move(callback));
    exec(
        client,
        "INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, ?) ON DUPLICATE KEY "
        "UPDATE "
        "remark = VALUES(remark)",
        [callback](const Result& r) { report(callback, r.affectedRows() != 0); },
        [callback](const DbException&) { report(callback, false); }, uid, flag_type, flag_id, remark);
}

void Tmysql_login::deleteRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                                BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "DELETE FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); }, uid, flag_type, flag_id);
}

void Tmysql_login::getUserDataVersion(std::uint32_t uid, UIntCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, 0u);
    exec(
        client, "SELECT ver FROM zelt_version WHERE uid = ?",
        [callback](const Result& r) {
            report(callback, r.size() == 1 ? r[0]["ver"].as<std::uint32_t>() : 0u);
        },
        [callback](const DbException&) { report(callback, 0u); }, uid);
}

void Tmysql_login::incrementUserDataVersion(std::uint32_t uid, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "INSERT INTO zelt_version (uid, ver) VALUES (?, 1) ON DUPLICATE KEY UPDATE ver = ver + 1",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); }, uid);
}

void Tmysql_login::incrementUserDataVersionEx(const std::vector<std::uint32_t>& uids, BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    std::string tuples;
    for (const std::uint32_t uid : uids) {
        if (uid == 0) continue;
        if (!tuples.empty()) tuples += ", ";
        tuples += "(" + std::to_string(uid) + ", 1)";
    }
    if (tuples.empty()) return report(callback, true);
    exec(
        client,
        "INSERT INTO zelt_version (uid, ver) VALUES " + tuples + " ON DUPLICATE KEY UPDATE ver = ver + 1",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); });
}
