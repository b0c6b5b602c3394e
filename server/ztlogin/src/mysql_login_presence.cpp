// Presence rows and user lists, remarks and user data versions.
#include <algorithm>
#include <memory>

#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_user.h"

using mysql_util::execBlocking;
using mysql_util::query;
using mysql_util::ran;
using mysql_util::report;
using mysql_util::rowsChanged;
using mysql_util::ToError;
using mysql_util::uidColumn;
using web::orm::DbException;
using web::orm::Result;

namespace {

// State reported for a user with no presence row: a NULL state in fastInfoRows, the COALESCE in
// getAllUserStates_ex_async, and both the missing-row and failed-read answers of getUserState.
constexpr int kOfflineState = 7;

using Ids = std::vector<std::uint32_t>;

// The uid column; a failure reports the empty list, or goes to onError when there is one.
template <typename... Args>
void uidList(const web::orm::DbClientPtr& client, const std::string& sql,
             const Tmysql_login::IdsCallback& callback, const Tmysql_login::ErrorCallback& onError,
             Args&&... args) {
    // The extra args are bound to the statement's placeholders after uidColumn, so the dept query
    // passes did here.
    if (onError)
        query(client, sql, callback, ToError{onError}, uidColumn, std::forward<Args>(args)...);
    else
        query(client, sql, callback, Ids(), uidColumn, std::forward<Args>(args)...);
}

}  // namespace

// Both fields keep only their low bits: an avatar version of 70000 becomes 4464, and a state of
// 300 becomes 44.
std::vector<tag_user_fast_info> fastInfoRows(const Result& rows) {
    std::vector<tag_user_fast_info> list;
    list.reserve(rows.size());
    for (const auto row : rows) {
        tag_user_fast_info info;
        info.uid = row["uid"].as<std::uint32_t>();
        info.aver = static_cast<std::uint16_t>(row["aver"].as<std::uint32_t>());
        const auto state = row["state"];
        info.state = state.isNull() ? kOfflineState : static_cast<std::uint8_t>(state.as<std::uint32_t>());
        list.push_back(info);
    }
    return list;
}

// Returns false when another write of this uid is running and this one was deferred, when the
// statement failed, or when it changed no row.
bool Tmysql_login::addUserState(std::int32_t uid, std::int32_t state) {
    return writeUserState(uid, state).value_or(false);
}

// A user who had no row also gives false, because the DELETE affects nothing.
bool Tmysql_login::removeUserState(std::int32_t uid) {
    return writeUserState(uid, std::nullopt).value_or(false);
}

// For example {5, 0, 3, 5} becomes {3, 5}. A list that is empty or holds only zeros returns false
// without touching the database.
bool Tmysql_login::removeUserStates(const std::vector<std::uint32_t>& uids) {
    std::vector<std::uint32_t> unique = uids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    std::erase(unique, 0u);
    if (unique.empty()) return false;
    // A user whose row is being written already is removed after that write, by the retry thread:
    // not yet gone, so not all of them are.
    std::vector<PresenceRetry::Ticket> tickets;
    std::vector<PresenceRetry::Change> removals;
    for (const std::uint32_t uid : unique) {
        // A ticket comes back only when no write of this uid is running. An unclaimed uid is
        // handed to the retry thread and left out of this batch.
        if (auto ticket = presence_retry_.claim({static_cast<std::int32_t>(uid), std::nullopt})) {
            removals.push_back(ticket->change);
            tickets.push_back(*ticket);
        }
    }
    if (tickets.empty()) return false;
    // All claimed rows go in one batch, and every ticket is settled with the same outcome. A
    // failed batch therefore leaves each claimed row to be written again.
    const bool deleted = writePresenceRows(removals);
    for (const auto& ticket : tickets) presence_retry_.settle(ticket, deleted);
    // With three uids and one of them busy, this is false even though the other two were deleted.
    return deleted && tickets.size() == unique.size();
}

// An empty state means the user's row is deleted rather than replaced.
std::optional<bool> Tmysql_login::writeUserState(std::int32_t uid, PresenceRetry::Wanted state) {
    const auto ticket = presence_retry_.claim({uid, state});
    // A write of this user's row runs on the retry thread; it writes this row after that one.
    if (!ticket) return std::nullopt;
    using Changed = std::optional<bool>;
    const auto changed = [](const Result& r) { return Changed(r.affectedRows() != 0); };
    // nullopt is what execBlocking yields when the statement fails. Otherwise the result tells
    // whether any row was affected.
    const Changed outcome =
        state ? execBlocking<Changed>(getDbClient(), "REPLACE INTO zelt_mem_state (uid, state) VALUES (?, ?)",
                                      std::nullopt, changed, uid, *state)
              : execBlocking<Changed>(getDbClient(), "DELETE FROM zelt_mem_state WHERE uid = ?", std::nullopt,
                                      changed, uid);
    // The ticket is settled on whether the statement ran, not whether it changed a row, so a
    // DELETE that found no row still counts as written.
    presence_retry_.settle(*ticket, outcome.has_value());
    return outcome;
}

// Changes {(4,1), (9,none), (12,2)} become a DELETE for uid 9 and one REPLACE with (4, 1), (12,
// 2). An empty list writes nothing and returns true.
bool Tmysql_login::writePresenceRows(const std::vector<PresenceRetry::Change>& changes) {
    std::vector<std::int32_t> gone;
    std::string rows;
    for (const auto& change : changes) {
        if (!change.state) {
            gone.push_back(change.uid);
            continue;
        }
        if (!rows.empty()) rows += ", ";
        rows += '(';
        rows += std::to_string(change.uid);
        rows += ", ";
        rows += std::to_string(*change.state);
        rows += ')';
    }
    // Only integers formatted here enter the text; each user appears once, so the order of the two
    // statements does not matter.
    const auto client = getDbClient();
    // A failed DELETE returns false before the REPLACE is attempted, so none of the replacements
    // in this batch are written either.
    if (!gone.empty() &&
        !execBlocking<bool>(
            client, "DELETE FROM zelt_mem_state WHERE uid IN (" + mysql_util::joinIds(gone, ",", false) + ")",
            false, ran))
        return false;
    return rows.empty() ||
           execBlocking<bool>(client, "REPLACE INTO zelt_mem_state (uid, state) VALUES " + rows, false, ran);
}

// A missing row and a failed read both report kOfflineState, so the caller cannot tell them apart.
void Tmysql_login::getUserState(std::int32_t uid, IntCallback callback) {
    query(
        getDbClient(), "SELECT `state` FROM `zelt_mem_state` WHERE `uid` = ?", callback, kOfflineState,
        [](const Result& r) { return r.empty() ? kOfflineState : r[0]["state"].as<int>(); }, uid);
}

// Uids with no presence row are absent from the map. An empty input, or a failed read, reports an
// empty map; for an empty input no statement is run. The uids are joined as integers into the IN
// list.
void Tmysql_login::getUserStatesBatch(const std::vector<std::int32_t>& uids,
                                      std::function<void(std::map<int, int>)> callback) {
    if (uids.empty()) return report(callback, std::map<int, int>());
    const auto states = [](const Result& r) {
        std::map<int, int> byUid;
        for (const auto row : r) byUid[row["uid"].as<int>()] = row["state"].as<int>();
        return byUid;
    };
    query(getDbClient(),
          "SELECT `uid`, `state` FROM `zelt_mem_state` WHERE `uid` IN (" +
              mysql_util::joinIds(uids, ",", false) + ")",
          callback, std::map<int, int>(), states);
}

// Every zelt_user row is returned. The LEFT JOIN gives a NULL state to users without a presence
// row, and COALESCE turns it into the offline value. A failed read reports an empty vector.
void Tmysql_login::getAllUserStates_ex_async(
    std::function<void(const std::vector<tag_user_fast_info>&)> callback) {
    query(getDbClient(),
          "SELECT u.uid, u.aver, COALESCE(ms.state, " + std::to_string(kOfflineState) +
              ") as state FROM zelt_user u LEFT JOIN zelt_mem_state ms ON u.uid = ms.uid",
          callback, std::vector<tag_user_fast_info>(), fastInfoRows);
}

// Online here means having a presence row, whatever state that row holds.
void Tmysql_login::getAllOnlineUsers(IdsCallback callback, ErrorCallback onError) {
    uidList(getDbClient(), "SELECT uid FROM zelt_mem_state", callback, onError);
}

void Tmysql_login::getAllUsers(IdsCallback callback, ErrorCallback onError) {
    uidList(getDbClient(), "SELECT uid FROM zelt_user", callback, onError);
}

void Tmysql_login::getAllDeptUsers(std::uint32_t did, IdsCallback callback, ErrorCallback onError) {
    uidList(getDbClient(), "SELECT uid FROM zelt_deptuser WHERE did = ?", callback, onError, did);
}

// Unlike uidList, this has no empty-list fallback: a failure always goes through ToError to
// onError.
void Tmysql_login::getGroupUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError) {
    query(getDbClient(), "SELECT uid FROM zelt_groupuser WHERE gid = ?", callback, ToError{onError},
          uidColumn, gid);
}

// Mute rows are keyed by chat type and target: group type, gid as flag_id, and only the muted
// rule.
void Tmysql_login::getGroupMuteUsers(std::int32_t gid, IdsCallback callback, ErrorCallback onError) {
    query(getDbClient(), "SELECT uid FROM zelt_mute WHERE flag_type = ? AND flag_id = ? AND mute_rule = ?",
          callback, ToError{onError}, uidColumn, CHAT_TYPE_GROUP, gid, GROUP_MUTE_RULE_MUTED);
}

// The mute read starts only after the member read has answered. A failure of either goes to
// onError, and callback is then not called. The two reads are separate statements, so the lists
// may reflect different moments.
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

// Friend rows are looked up by ouid, and the uid column of each row is returned.
void Tmysql_login::get_friend_pure_list(std::int32_t uid, IdsCallback callback, ErrorCallback onError) {
    query(getDbClient(), "SELECT uid FROM zelt_friend WHERE ouid = ?", callback, ToError{onError}, uidColumn,
          uid);
}

// A missing remark and a failed read both report an empty string.
void Tmysql_login::getRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                             TextCallback callback) {
    query(
        getDbClient(), "SELECT remark FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?",
        callback, std::string(),
        [](const Result& r) { return r.empty() ? std::string() : r[0]["remark"].as<std::string>(); }, uid,
        flag_type, flag_id);
}

// A blank remark takes the delete path, so the callback reports by deleteRemark's rule rather than
// the write's.
void Tmysql_login::updateRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                                const std::string& remark, BoolCallback callback) {
    if (mysql_util::isBlank(remark)) return deleteRemark(uid, flag_type, flag_id, std::move(callback));
    writeRemark(uid, flag_type, flag_id, remark, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_login::deleteRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                                BoolCallback callback) {
    eraseRemark(uid, flag_type, flag_id, mysql_util::ranFlag(std::move(callback)));
}

// The blank check is repeated here so that direct callers also erase instead of storing blank
// text. An existing row for the same key has its remark overwritten.
void Tmysql_login::writeRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                               const std::string& remark, WrittenCallback callback) {
    if (mysql_util::isBlank(remark)) return eraseRemark(uid, flag_type, flag_id, std::move(callback));
    mysql_util::write(getDbClient(), R"sql(
            INSERT INTO zelt_remark (uid, flag_type, flag_id, remark) VALUES (?, ?, ?, ?)
            ON DUPLICATE KEY UPDATE remark = VALUES(remark))sql",
                      callback, uid, flag_type, flag_id, remark);
}

void Tmysql_login::eraseRemark(std::uint32_t uid, std::uint32_t flag_type, std::uint32_t flag_id,
                               WrittenCallback callback) {
    mysql_util::write(getDbClient(),
                      "DELETE FROM zelt_remark WHERE uid = ? AND flag_type = ? AND flag_id = ?", callback,
                      uid, flag_type, flag_id);
}

// No row, several rows or a failed read all report 0, the same as a user whose version was never
// raised.
void Tmysql_login::getUserDataVersion(std::uint32_t uid, UIntCallback callback) {
    query(
        getDbClient(), "SELECT ver FROM zelt_version WHERE uid = ?", callback, 0u,
        [](const Result& r) { return r.size() == 1 ? r[0]["ver"].as<std::uint32_t>() : 0u; }, uid);
}

// The first raise inserts version 1, and each later raise adds 1 to the stored value.
void Tmysql_login::incrementUserDataVersion(std::uint32_t uid, BoolCallback callback) {
    query(getDbClient(),
          "INSERT INTO zelt_version (uid, ver) VALUES (?, 1) ON DUPLICATE KEY UPDATE ver = ver + 1", callback,
          false, ran, uid);
}

// An empty list succeeds without any statement. A list of only zeros, such as {0, 0}, reports true
// with a client and false without one.
void Tmysql_login::incrementUserDataVersionEx(const std::vector<std::uint32_t>& uids, BoolCallback callback) {
    if (uids.empty()) return report(callback, true);
    const auto client = getDbClient();
    const std::string sql = userDataVersionSql(uids);
    // Without a client a list of zeros fails as any other list does.
    if (sql.empty()) return report(callback, client != nullptr);
    query(client, sql, callback, false, ran);
}

// With the ", 1" suffix each kept uid starts at version 1. Uids {3, 0} yield one tuple, for uid 3.
std::string Tmysql_login::userDataVersionSql(const std::vector<std::uint32_t>& uids) {
    const std::string tuples = mysql_util::tupleList(uids, "", ", 1");
    if (tuples.empty()) return {};
    return "INSERT INTO zelt_version (uid, ver) VALUES " + tuples + " ON DUPLICATE KEY UPDATE ver = ver + 1";
}
