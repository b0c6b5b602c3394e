/*
 * Keeps each group's chat history in two tables named from its gid, one of messages whose
 * auto-increment mid is the server message id and one of per-receiver status, and moves members'
 * firstmid and syncmid bookmarks in zelt_groupuser. The tables are created on demand through
 * execBlocking; every other method hands parameterised SQL and a row mapper to the mysql_util
 * helpers that answer its callback. Status writes are upserts that OR new flag bits into a row and
 * stamp the matching time columns. Message counts over many groups share one tally that keeps a
 * bounded number of statements in flight.
 */
#include "ztlogin/src/mysql_message_group.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/mutex.h"
#include "ztlogin/src/mysql_db_util.h"
#include "ztlogin/src/mysql_message_util.h"

using mysql_util::insertId;
using mysql_util::query;
using mysql_util::queryBound;
using mysql_util::queryThen;
using mysql_util::ran;
using mysql_util::report;
using mysql_util::rowsChanged;
using web::orm::DbException;
using web::orm::Result;

Tmysql_message_group* g_mysql_message_group = nullptr;

namespace {

// Backticks around the name; gid-derived names hold only letters, digits and underscores.
std::string quoted(const std::string& table) {
    return "`" + table + "`";
}

// IF NOT EXISTS makes a repeated call leave an existing table as it is, so creation can be asked
// for again without harm to its rows.
std::string messageTableDdl(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + quoted(table) + R"sql( (
        `mid` BIGINT unsigned NOT NULL AUTO_INCREMENT,
        `send_uid` INT unsigned NOT NULL,
        `content` TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL,
        `send_time` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
        `ref_mid` BIGINT unsigned DEFAULT NULL,
        PRIMARY KEY (`mid`),
        KEY `idx_user_time` (`send_uid`,`send_time`)
    ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)sql";
}

// The key (mid, recv_uid) gives one row per message and receiver, which is what lets the ON
// DUPLICATE KEY UPDATE of groupStatusSql merge later reports into it; rows are spread over 16
// partitions by mid.
std::string statusTableDdl(const std::string& table) {
    return "CREATE TABLE IF NOT EXISTS " + quoted(table) + R"sql( (
        `mid` BIGINT unsigned NOT NULL,
        `recv_uid` INT unsigned NOT NULL,
        `status` INT unsigned NOT NULL DEFAULT 0,
        `sent_time` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
        `delivered_time` DATETIME DEFAULT NULL,
        `read_time` DATETIME DEFAULT NULL,
        `edited_time` DATETIME DEFAULT NULL,
        `revoked_time` DATETIME DEFAULT NULL,
        `deleted_time` DATETIME DEFAULT NULL,
        PRIMARY KEY (`mid`,`recv_uid`),
        KEY `idx_recv_read_time` (`recv_uid`,`read_time`)
    ) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci
    PARTITION BY HASH(mid) PARTITIONS 16)sql";
}

}  // namespace

// For gid 42 this is zelt_msg_group_42; the status table name adds _status.
std::string Tmysql_message_group::get_group_message_table_name(std::uint32_t gid) const {
    return "zelt_msg_group_" + std::to_string(gid);
}

std::string Tmysql_message_group::get_group_message_status_table_name(std::uint32_t gid) const {
    return "zelt_msg_group_" + std::to_string(gid) + "_status";
}

bool Tmysql_message_group::create_group_message_table(std::uint32_t gid) {
    return mysql_util::execBlocking<bool>(getDbClient(), messageTableDdl(get_group_message_table_name(gid)),
                                          false, ran);
}

bool Tmysql_message_group::create_group_message_status_table(std::uint32_t gid) {
    return mysql_util::execBlocking<bool>(
        getDbClient(), statusTableDdl(get_group_message_status_table_name(gid)), false, ran);
}

bool Tmysql_message_group::prepare_group_data_table(std::uint32_t gid) {
    // && stops at the first failure, so no status table is attempted when the message table could
    // not be made.
    return create_group_message_table(gid) && create_group_message_status_table(gid);
}

void Tmysql_message_group::save_group_message_data(std::uint32_t gid, std::uint32_t send_uid,
                                                   const std::string& content, std::uint32_t send_time,
                                                   std::uint64_t ref_mid, MidCallback callback) {
    save_group_message_data_written(gid, send_uid, content, send_time, ref_mid,
                                    [callback](const mysql_util::Written& w) {
                                        // A failed insert reports mid 0; a successful one reports
                                        // the new AUTO_INCREMENT mid.
                                        report(callback, w.ok() ? w.insert_id : std::uint64_t{0});
                                    });
}

void Tmysql_message_group::save_group_message_data_written(std::uint32_t gid, std::uint32_t send_uid,
                                                           const std::string& content,
                                                           std::uint32_t send_time, std::uint64_t ref_mid,
                                                           mysql_util::WrittenCallback callback) {
    // send_time is Unix seconds, turned into a TIMESTAMP by FROM_UNIXTIME.
    mysql_util::write(getDbClient(),
                      "INSERT INTO " + get_group_message_table_name(gid) +
                          " (send_uid, content, send_time, ref_mid) VALUES (?, ?, FROM_UNIXTIME(?), ?)",
                      callback, send_uid, content, send_time, ref_mid);
}

void Tmysql_message_group::update_group_message_status(const std::vector<std::uint64_t>& mids,
                                                       std::uint32_t gid, std::uint32_t recv_uid,
                                                       std::uint32_t flags, BoolCallback callback) {
    // No mids means nothing to write, and the call counts as a success without a statement.
    if (mids.empty()) return report(callback, true);
    write_group_message_status(mids, gid, recv_uid, flags, [callback](const mysql_util::Written& w) {
        // An upsert that changed no row reports false.
        report(callback, w.ok() && w.affected != 0);
    });
}

namespace {

// A later report adds its bits: a late "delivered" never takes back "read".
std::string groupStatusSql(const std::string& table, std::uint32_t flags, std::size_t mids) {
    // For two mids and flags holding the bits of two status columns, say X and Y, the result reads
    // INSERT INTO t (mid, recv_uid, status, X, Y) VALUES (?, ?, ?, CURRENT_TIMESTAMP,
    // CURRENT_TIMESTAMP), (?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP) ON DUPLICATE KEY UPDATE
    // status = status | VALUES(status), X = CURRENT_TIMESTAMP, Y = CURRENT_TIMESTAMP.
    std::string columns = "mid, recv_uid, status";
    std::string stamps;
    std::string updates = "status = status | VALUES(status)";
    for (const auto& c : mysql_util::kStatusColumns) {
        // Columns whose bit is not in flags are left out of both the insert and the update, so
        // their stored times stay as they were.
        if ((flags & c.bit) == 0) continue;
        columns += std::string(", ") + c.column;
        stamps += ", CURRENT_TIMESTAMP";
        updates += std::string(", ") + c.column + " = CURRENT_TIMESTAMP";
    }
    const std::string row = "(?, ?, ?" + stamps + ")";
    std::string rows;
    // Three placeholders per mid, so callers must bind mid, recv_uid and flags once for each entry
    // of mids.
    for (std::size_t i = 0; i < mids; ++i) rows += (i == 0 ? "" : ", ") + row;
    return "INSERT INTO " + table + " (" + columns + ") VALUES " + rows + " ON DUPLICATE KEY UPDATE " +
           updates;
}

}  // namespace

void Tmysql_message_group::write_group_message_status(const std::vector<std::uint64_t>& mids,
                                                      std::uint32_t gid, std::uint32_t recv_uid,
                                                      std::uint32_t flags,
                                                      mysql_util::WrittenCallback callback) {
    // With no mids the statement would have an empty VALUES list, so an empty result is reported
    // instead.
    if (mids.empty()) return report(callback, mysql_util::writtenOf(Result()));
    mysql_util::writeBound(getDbClient(),
                           groupStatusSql(get_group_message_status_table_name(gid), flags, mids.size()),
                           callback, [&](web::orm::SqlBinder& binder) {
                               // Binding order matches the (?, ?, ?) of each row; flags is the
                               // status value that gets ORed in.
                               for (const std::uint64_t mid : mids) binder << mid << recv_uid << flags;
                           });
}

void Tmysql_message_group::write_group_message_status(web::orm::Transaction& tx,
                                                      const std::vector<std::uint64_t>& mids,
                                                      std::uint32_t gid, std::uint32_t recv_uid,
                                                      std::uint32_t flags) {
    // Queues the upsert on the caller's transaction without a result handler of its own.
    if (mids.empty()) return;
    web::orm::SqlParams params;
    for (const std::uint64_t mid : mids) params << mid << recv_uid << flags;
    tx.execSqlListAsync(groupStatusSql(get_group_message_status_table_name(gid), flags, mids.size()), {},
                        std::move(params));
}

void Tmysql_message_group::get_member_message_status_detail(std::uint32_t gid, std::uint32_t recv_uid,
                                                            std::uint64_t mid, JsonCallback callback) {
    query(
        getDbClient(),
        "SELECT sent_time, delivered_time, read_time, edited_time, revoked_time, deleted_time, status FROM " +
            quoted(get_group_message_status_table_name(gid)) + " WHERE mid = ? AND recv_uid = ?",
        callback, Json::Value(), mysql_util::statusDetail, mid, recv_uid);
}

void Tmysql_message_group::get_group_user_firstmid(std::uint32_t gid, std::uint32_t uid,
                                                   MidCallback callback) {
    get_group_member_firstmid(gid, uid, [callback](std::optional<std::uint64_t> firstmid) {
        // When no firstmid was found the caller gets 0.
        report(callback, firstmid.value_or(0));
    });
}

void Tmysql_message_group::get_group_member_firstmid(
    std::uint32_t gid, std::uint32_t uid, std::function<void(std::optional<std::uint64_t>)> callback) {
    query(
        getDbClient(), "SELECT firstmid FROM zelt_groupuser WHERE gid = ? AND uid = ?", callback,
        std::nullopt,
        [](const Result& r) {
            // No membership row gives nullopt rather than 0, so callers can tell it from a
            // bookmark at 0.
            return r.empty() ? std::nullopt
                             : std::optional<std::uint64_t>(r[0]["firstmid"].as<std::uint64_t>());
        },
        gid, uid);
}

void Tmysql_message_group::get_group_all_messages(std::uint32_t gid, std::uint32_t /*uid*/, std::uint64_t mid,
                                                  JsonCallback callback) {
    const auto client = getDbClient();
    std::string sql = "SELECT mid, send_uid, content, UNIX_TIMESTAMP(send_time) AS send_time, ref_mid FROM " +
                      get_group_message_table_name(gid);
    // mid 0 returns the whole history; any other mid returns only messages after it.
    if (mid != 0) sql += " WHERE mid > ?";
    sql += " ORDER BY mid DESC;";
    const auto messages = [](const Result& r) {
        Json::Value list(Json::arrayValue);
        for (const auto row : r) {
            Json::Value m(Json::objectValue);
            m["server_mid"] = static_cast<Json::UInt64>(row["mid"].as<std::uint64_t>());
            m["send_uid"] = row["send_uid"].as<std::uint32_t>();
            m["content"] = row["content"].as<std::string>();
            m["send_time"] = row["send_time"].as<std::uint32_t>();
            m["ref_mid"] = static_cast<Json::UInt64>(row["ref_mid"].as<std::uint64_t>());
            list.append(m);
        }
        return list;
    };
    const Json::Value none(Json::arrayValue);
    // The bound values must match the optional placeholder added above.
    if (mid != 0) {
        query(client, sql, callback, none, messages, mid);
    } else {
        query(client, sql, callback, none, messages);
    }
}

void Tmysql_message_group::update_syncmid(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                                          BoolCallback callback) {
    write_syncmid(gid, uid, mid, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_message_group::write_syncmid(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                                         mysql_util::WrittenCallback callback) {
    // The ? >= firstmid guard refuses a bookmark below the member's first visible message: with
    // firstmid 100, mid 90 updates no row and mid 150 sets syncmid 150. mid is bound twice for its
    // two placeholders.
    mysql_util::write(getDbClient(),
                      "UPDATE zelt_groupuser SET syncmid = ? WHERE gid = ? AND uid = ? AND ? >= firstmid;",
                      callback, mid, gid, uid, mid);
}

void Tmysql_message_group::syncmid_is(std::uint32_t gid, std::uint32_t uid, std::uint64_t mid,
                                      std::function<void(std::optional<bool>)> callback) {
    // Yields true only when the member's syncmid equals mid and mid is not below firstmid; a
    // missing member row also gives false.
    query(
        getDbClient(),
        "SELECT 1 FROM zelt_groupuser WHERE gid = ? AND uid = ? AND syncmid = ? AND ? >= firstmid", callback,
        std::nullopt, [](const Result& r) { return std::optional<bool>(!r.empty()); }, gid, uid, mid, mid);
}

namespace {

// Statements of one count request in flight at once: a log-in may name a great many groups, and
// each would otherwise hold a statement in the client's queue before any other request's.
constexpr std::size_t kGroupCountsInFlight = 8;

using GroupCounts = std::map<std::uint32_t, std::uint32_t>;

// One count request: the pairs, the next one to send and the counts so far.
struct GroupCountTally {
    // Each pair is a gid and the mid after which its messages are counted.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> groups;
    std::function<void(const GroupCounts&)> callback;
    zt::Mutex mutex;
    // next is the index of the next pair to send and finished the number of answered pairs; both
    // only grow.
    std::size_t next GUARDED_BY(mutex) = 0;
    std::size_t finished GUARDED_BY(mutex) = 0;
    GroupCounts counts GUARDED_BY(mutex);
};

void sendNextGroupCount(const Tmysql_message_group* store, const web::orm::DbClientPtr& client,
                        const std::shared_ptr<GroupCountTally>& tally);

// Records one pair's outcome, then sends the next pair, or reports when this was the last one.
void finishGroupCount(const Tmysql_message_group* store, const web::orm::DbClientPtr& client,
                      const std::shared_ptr<GroupCountTally>& tally, std::uint32_t gid,
                      std::optional<std::uint32_t> count) {
    bool last = false;
    GroupCounts counts;
    {
        const zt::MutexLock lock(tally->mutex);
        // A failed count is recorded as 0, while a zero count records nothing, so a gid missing
        // from the map had no newer messages.
        if (!count)
            tally->counts[gid] = 0;
        else if (*count != 0)
            tally->counts[gid] = *count;
        // Exactly one handler sees finished reach the pair count, so the callback runs once.
        last = ++tally->finished == tally->groups.size();
        // Every handler has written its entry; the map is reported outside the lock.
        if (last) counts = std::move(tally->counts);
    }
    if (last) {
        report(tally->callback, counts);
        return;
    }
    // Each answer frees its slot for the next unsent pair, keeping at most kGroupCountsInFlight
    // statements outstanding.
    sendNextGroupCount(store, client, tally);
}

void sendNextGroupCount(const Tmysql_message_group* store, const web::orm::DbClientPtr& client,
                        const std::shared_ptr<GroupCountTally>& tally) {
    std::pair<std::uint32_t, std::uint64_t> group;
    {
        const zt::MutexLock lock(tally->mutex);
        // All pairs are already sent; the ones in flight will finish the tally.
        if (tally->next == tally->groups.size()) return;
        // Claimed under the lock so no two handlers send the same pair.
        group = tally->groups[tally->next++];
    }
    const auto [gid, mid] = group;
    const std::function<void(std::optional<std::uint32_t>)> finish =
        [store, client, tally, gid](std::optional<std::uint32_t> count) {
            finishGroupCount(store, client, tally, gid, count);
        };
    query(
        client,
        "SELECT COUNT(*) AS count FROM " + quoted(store->get_group_message_table_name(gid)) +
            " WHERE mid > ?",
        finish, [finish](const DbException*) { finish(std::nullopt); },
        [](const Result& r) {
            // A missing or NULL count reads as 0.
            const bool none = r.empty() || r[0]["count"].isNull();
            return std::optional<std::uint32_t>(none ? 0u : r[0]["count"].as<std::uint32_t>());
        },
        mid);
}

}  // namespace

void Tmysql_message_group::get_group_message_count_async(
    const std::vector<std::pair<std::uint32_t, std::uint64_t>>& groups,
    std::function<void(const std::map<std::uint32_t, std::uint32_t>&)> callback) {
    const auto client = getDbClient();
    // Without a client or pairs the caller gets an empty map at once and no tally is made.
    if (!client || groups.empty()) return report(callback, GroupCounts());

    auto tally = std::make_shared<GroupCountTally>();
    tally->groups = groups;
    tally->callback = std::move(callback);
    // For 20 groups eight statements start here and each answer starts one more until all 20 are
    // sent; for 3 groups all three start at once.
    const std::size_t window = std::min(groups.size(), kGroupCountsInFlight);
    for (std::size_t i = 0; i < window; ++i) sendNextGroupCount(this, client, tally);
}

void Tmysql_message_group::getGroupMaxMid(std::uint32_t gid, MidCallback callback) {
    getGroupNewestMid(gid,
                      [callback](std::optional<std::uint64_t> mid) { report(callback, mid.value_or(0)); });
}

void Tmysql_message_group::getGroupNewestMid(std::uint32_t gid,
                                             std::function<void(std::optional<std::uint64_t>)> callback) {
    query(getDbClient(), "SELECT MAX(mid) AS max_mid FROM " + get_group_message_table_name(gid), callback,
          std::nullopt, [](const Result& r) {
              return std::optional<std::uint64_t>(r.empty() ? 0 : r[0]["max_mid"].as<std::uint64_t>());
          });
}

void Tmysql_message_group::deleteGroupMessages(std::uint32_t gid, BoolCallback callback) {
    const auto client = getDbClient();
    const std::string statusTable = quoted(get_group_message_status_table_name(gid));
    // The status table is cleared only after the messages were deleted; the second delete is sent
    // from the success handler of the first, so a failed first delete never reaches it.
    queryThen(client, "DELETE FROM " + quoted(get_group_message_table_name(gid)), callback, false,
              [client, statusTable, callback](const Result&) {
                  query(client, "DELETE FROM " + statusTable, callback, false, ran);
              });
}

void Tmysql_message_group::deleteGroupUserMessages(std::uint32_t gid, BoolCallback callback) {
    clearGroupHistory(gid, mysql_util::changedFlag(std::move(callback)));
}

void Tmysql_message_group::clearGroupHistory(std::uint32_t gid, mysql_util::WrittenCallback callback) {
    // The server's error number for a table that does not exist.
    constexpr unsigned kNoSuchTable = 1146;
    const auto client = getDbClient();
    // An empty result stands for a clear that had nothing to change.
    const auto nothingToChange = [callback] { report(callback, mysql_util::writtenOf(Result())); };
    const auto updated = [client, gid, callback](std::uint64_t newest) {
        return [client, gid, callback, newest](const mysql_util::Written& w) {
            // Any outcome other than a settled unknown one is passed on unchanged.
            if (w.state != mysql_util::Written::State::unknown || !w.settled) return report(callback, w);
            // The update has ended on the server: the bookmarks left below the newest mid tell.
            query(
                client,
                "SELECT COUNT(*) AS n FROM `zelt_groupuser` WHERE gid = ? AND (firstmid < ? OR syncmid < ?)",
                callback, w,
                [w](const Result& r) {
                    // With no bookmark left below newest the empty-result outcome is reported;
                    // otherwise the unknown outcome w is passed on as it was.
                    return r[0]["n"].as<std::uint64_t>() == 0 ? mysql_util::writtenOf(Result()) : w;
                },
                gid, newest, newest);
        };
    };
    queryThen(
        client, "SELECT MAX(mid) AS max_mid FROM " + quoted(get_group_message_table_name(gid)), callback,
        [callback, nothingToChange](const DbException* e) {
            // A group without its tables has no history to hide.
            if (e != nullptr && e->errorCode() == kNoSuchTable) return nothingToChange();
            report(callback, mysql_util::notWritten(e));
        },
        [client, gid, nothingToChange, updated](const Result& r) {
            // An empty message table gives a NULL maximum: nothing to hide, and no update is sent.
            if (r.empty() || r[0]["max_mid"].isNull()) return nothingToChange();
            const auto newest = r[0]["max_mid"].as<std::uint64_t>();
            // Both bookmarks move to the newest mid: with newest 500 every member of the group
            // gets firstmid 500 and syncmid 500, hiding all earlier messages.
            mysql_util::write(client, "UPDATE `zelt_groupuser` SET firstmid = ?, syncmid = ? WHERE gid = ?",
                              updated(newest), newest, newest, gid);
        });
}

void Tmysql_message_group::get_message_status_read_list(
    std::uint32_t gid, std::uint64_t mid, std::function<void(const std::vector<std::uint32_t>&)> callback) {
    // Returns each receiver whose status row has the read bit set, whatever other bits it carries.
    query(
        getDbClient(),
        "SELECT recv_uid FROM " + quoted(get_group_message_status_table_name(gid)) +
            " WHERE mid = ? AND (status & ?) != 0",
        callback, std::vector<std::uint32_t>(),
        [](const Result& r) { return mysql_util::idColumn(r, "recv_uid"); }, mid,
        static_cast<std::uint32_t>(MESSAGE_STATUS_READ));
}
