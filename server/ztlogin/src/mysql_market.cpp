/*
 * Runs the friend market's database work through getDbClient: looking up a user to befriend,
 * storing and removing friend requests in zelt_event, adding and removing friend edges in
 * zelt_friend, and reading a user's friends and waiting requests. Each method builds parameterised
 * SQL, whose placeholders must match the bound values in number and order, and hands it with a row
 * mapper to the mysql_util helpers that answer the callback. addFriendEvent, delFriendEventEx and
 * delFriendNode wrap the Written-reporting writeFriendEvent, eraseFriendEvents and
 * eraseFriendNode, while acceptFriend runs its three statements in one transaction.
 */
#include "ztlogin/src/mysql_market.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ztlogin/src/mysql_db_util.h"

using mysql_util::query;
using mysql_util::report;
using mysql_util::ToError;
using web::orm::DbException;
using web::orm::Result;

Tmysql_market* g_mysql_market = nullptr;

namespace {

// The keyword's leading signed decimal number; 0 without digits or outside the 32-bit range.
std::int32_t keywordNumber(const std::string& keyword) {
    // strtoll sets errno only on failure, so a stale ERANGE left by earlier code would otherwise
    // turn a valid number into 0.
    errno = 0;
    char* end = nullptr;
    // Leading blanks and a sign are accepted and parsing stops at the first non-digit: "42abc"
    // gives 42, while "abc" leaves end at the start and gives 0.
    const long long value = std::strtoll(keyword.c_str(), &end, 10);
    if (end == keyword.c_str() || errno == ERANGE) return 0;
    // A value such as 3000000000 fits a long long but not 32 bits, so it also gives 0.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(value);
}

// Nobody is found who shares a group with the searcher that bans making friends. A plain constant,
// never destroyed: database threads still use it while the process exits.
constexpr char kSearchExclusions[] = R"sql(
    AND u.uid != ? AND NOT EXISTS (
        SELECT 1 FROM zelt_groupuser gu1
        JOIN zelt_groupuser gu2 ON gu1.gid = gu2.gid
        JOIN zelt_group g ON gu1.gid = g.gid
        WHERE g.ban_friend = 1 AND gu1.uid = ? AND gu2.uid = u.uid)
    LIMIT 1)sql";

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
    // A keyword of "0" also yields 0, so like a non-numeric one it adds no uid clause.
    const std::int32_t number = keywordNumber(keyword);
    std::string sql = "SELECT u.uid, u.account, u.name FROM zelt_user u WHERE (u.account = ? OR u.name = ?";
    if (number != 0) sql += " OR u.uid = ?";
    sql += ")";
    // The exclusions add two more placeholders, both for the searcher's uid, and cap the result at
    // one row.
    sql += kSearchExclusions;
    // With no row left after the exclusions the reply is uid 0 and an empty name.
    const auto found = [](const Result& r) {
        Json::Value user(Json::objectValue);
        user["uid"] = r.empty() ? 0u : r[0]["uid"].as<std::uint32_t>();
        user["name"] = r.empty() ? std::string() : r[0]["name"].as<std::string>();
        return user;
    };
    // Bound values follow the placeholders: account, name, the numeric uid when present, then the
    // searcher's uid twice. For "1234" that is five values, for "bob" four.
    if (number != 0) {
        query(client, sql, callback, ToError{onError}, found, keyword, keyword, number, uid, uid);
    } else {
        query(client, sql, callback, ToError{onError}, found, keyword, keyword, uid, uid);
    }
}

void Tmysql_market::addFriendEvent(std::uint32_t ruid, std::uint32_t auid, const std::string& name,
                                   const std::string& message, std::function<void(std::uint32_t)> callback) {
    writeFriendEvent(ruid, auid, name, message, [callback](const mysql_util::Written& w) {
        // Only a successful insert that stored a row reports its id; every other outcome reports
        // kNoEvent.
        report(callback, w.ok() && w.affected != 0 ? static_cast<std::uint32_t>(w.insert_id) : kNoEvent);
    });
}

void Tmysql_market::delFriendEventEx(std::uint32_t ruid, std::uint32_t auid, BoolCallback callback) {
    eraseFriendEvents(ruid, auid, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_market::writeFriendEvent(std::uint32_t ruid, std::uint32_t auid, const std::string& name,
                                     const std::string& message, WrittenCallback callback) {
    mysql_util::write(getDbClient(),
                      "INSERT INTO zelt_event (ruid, auid, rname, rmessage) VALUES (?, ?, ?, ?)", callback,
                      ruid, auid, name, message);
}

void Tmysql_market::eraseFriendEvents(std::uint32_t ruid, std::uint32_t auid, WrittenCallback callback) {
    // Removes every request from ruid to auid, not just one.
    mysql_util::write(getDbClient(), "DELETE FROM zelt_event WHERE ruid = ? AND auid = ?", callback, ruid,
                      auid);
}

void Tmysql_market::countFriendEvents(std::uint32_t ruid, std::uint32_t auid,
                                      std::function<void(std::optional<std::uint64_t>)> callback) {
    // COUNT(*) always returns one row, so reading r[0] needs no empty check.
    query(
        getDbClient(), "SELECT COUNT(*) AS n FROM zelt_event WHERE ruid = ? AND auid = ?", callback,
        std::nullopt,
        [](const Result& r) { return std::optional<std::uint64_t>(r[0]["n"].as<std::uint64_t>()); }, ruid,
        auid);
}

void Tmysql_market::add_friend_node(std::uint32_t a, std::uint32_t b,
                                    std::function<void(std::uint64_t)> callback, ErrorCallback onError) {
    // With an error callback a failure is told there, as text; without one it is kNoEdge.
    const auto failed = [callback, onError](const web::orm::DbException* e) {
        // A null exception pointer is reported with noClientText instead of an error message.
        if (onError) return onError(e != nullptr ? mysql_util::errorText(*e) : mysql_util::noClientText());
        report(callback, kNoEdge);
    };
    // One statement writes both directions, (a, b) and (b, a); rows the table's keys reject as
    // duplicates are skipped rather than failing the statement.
    query(
        getDbClient(), "INSERT IGNORE INTO `zelt_friend` (ouid, uid) VALUES (?, ?), (?, ?)", callback, failed,
        [](const Result& r) {
            // Zero affected rows, as when both edges already existed, gives kNoEdge.
            return r.affectedRows() != 0 ? static_cast<std::uint64_t>(r.insertId()) : kNoEdge;
        },
        a, b, b, a);
}

void Tmysql_market::delFriendNode(std::uint32_t ouid, std::uint32_t uid, BoolCallback callback) {
    eraseFriendNode(ouid, uid, mysql_util::changedFlag(std::move(callback)));
}

// Only this direction is removed; the reverse edge stays.
void Tmysql_market::eraseFriendNode(std::uint32_t ouid, std::uint32_t uid, WrittenCallback callback) {
    mysql_util::write(getDbClient(), "DELETE FROM zelt_friend WHERE ouid = ? AND uid = ?", callback, ouid,
                      uid);
}

void Tmysql_market::acceptFriend(std::uint32_t ruid, std::uint32_t auid, WrittenCallback callback) {
    mysql_util::transact(
        getDbClient(),
        [ruid, auid](const web::orm::TransactionPtr& tx, const std::shared_ptr<std::uint64_t>& added) {
            // Writes (ruid, auid) and (auid, ruid); existing ones are skipped, so affectedRows
            // counts only the new ones.
            tx->execSqlAsync(
                "INSERT IGNORE INTO `zelt_friend` (ouid, uid) VALUES (?, ?), (?, ?)",
                [added](const Result& r) { *added = r.affectedRows(); }, ruid, auid, auid, ruid);
            tx->execSqlAsync(
                "DELETE FROM zelt_event WHERE ruid = ? AND auid = ?", [](const Result&) {}, ruid, auid);
            tx->execSqlAsync(Tmysql_login::userDataVersionSql({ruid, auid}), [](const Result&) {});
        },
        std::move(callback));
}

void Tmysql_market::countFriendEdges(std::uint32_t a, std::uint32_t b, bool bothWays,
                                     std::function<void(std::optional<std::uint64_t>)> callback) {
    // With bothWays the second pair is (b, a); without it the first pair once more.
    query(
        getDbClient(),
        "SELECT COUNT(*) AS n FROM zelt_friend WHERE (ouid = ? AND uid = ?) OR (ouid = ? AND uid = ?)",
        callback, std::nullopt,
        [](const Result& r) { return std::optional<std::uint64_t>(r[0]["n"].as<std::uint64_t>()); }, a, b,
        bothWays ? b : a, bothWays ? a : b);
}

void Tmysql_market::get_friend_list_ex_async(
    std::uint32_t uid, std::function<void(const std::vector<tag_user_fast_info>&)> callback) {
    // The left joins keep friends with no zelt_user or zelt_mem_state row; a missing presence row
    // reads as state 7.
    query(getDbClient(),
          R"sql(
            SELECT f.uid, u.aver, COALESCE(ms.state, 7) as state FROM zelt_friend f
            LEFT JOIN zelt_user u ON f.uid = u.uid
            LEFT JOIN zelt_mem_state ms ON f.uid = ms.uid
            WHERE f.ouid = ?)sql",
          callback, std::vector<tag_user_fast_info>(), fastInfoRows, uid);
}

void Tmysql_market::get_offline_friend_event_list_async(std::uint32_t uid, JsonCallback callback) {
    const auto events = [](const Result& r) {
        Json::Value list = emptyEvents();
        for (const auto row : r) {
            Json::Value event(Json::objectValue);
            // All six columns are read as text, evtm included as Unix seconds.
            for (const char* key : {"iid", "ruid", "raccount", "rname", "rmessage", "evtm"})
                event[key] = row[key].as<std::string>();
            list["events"].append(event);
        }
        // count is the number of rows, set after the loop.
        list["count"] = static_cast<Json::UInt>(r.size());
        return list;
    };
    query(getDbClient(), R"sql(
            SELECT iid, ruid, raccount, rname, rmessage, UNIX_TIMESTAMP(evtm) AS evtm
            FROM `zelt_event` WHERE auid = ?)sql",
          callback, emptyEvents(), events, uid);
}
