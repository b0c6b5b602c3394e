/*
 * Stores and reads one-to-one messages between two users: the message rows with each side's own
 * post number, per-pair status bits with time stamps, offline rows counted per sender, a per-user
 * mark of the highest post number used, and the action history of edits and revokes, which group
 * chats share. Most methods hand one statement to the mysql_util helpers, which run it on the
 * client from getDbClient and report either a value made from the result or the given fallback on
 * failure. Post numbers come from kNextPostSql, which reads both the rows and the mark, so
 * clearUserMessage raises the marks before it deletes anything. Transaction overloads only queue
 * their statement on the given transaction and report nothing of it, except a history id when one
 * is asked for.
 */
#include "ztlogin/src/mysql_message_user.h"

#include <exception>
#include <string>

#include "web/log.h"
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

Tmysql_message_user* g_mysql_message_user = nullptr;

namespace {

// Statements are plain constants, never destroyed: database threads still use them while the process
// exits. The mark counts beside the rows: it keeps the numbers of deleted messages used.
constexpr char kNextPostSql[] = R"sql(
    SELECT GREATEST(COALESCE(MAX(seq), 0),
                    COALESCE((SELECT max_post FROM zelt_msg_post_mark WHERE uid = ?), 0)) + 1 AS next_seq
    FROM (
        SELECT send_post AS seq FROM zelt_msg_data_user WHERE send_uid = ?
        UNION ALL
        SELECT recv_post AS seq FROM zelt_msg_data_user WHERE recv_uid = ?) AS combined)sql";

// Appended to an INSERT into the mark table, so a uid that already has a mark can only see it
// rise. Example: a stored 12 and an inserted 8 keep 12; an inserted 15 makes it 15.
constexpr char kRaiseMarkSql[] = " ON DUPLICATE KEY UPDATE max_post = GREATEST(max_post, VALUES(max_post))";

// Reads kNextPostSql's row: the highest of the user's send_post values, recv_post values and mark,
// plus one. Example: posts 5 and 7 with a mark of 9 give 10; a user with no rows and no mark gets
// 1, since both COALESCEs give 0. An empty result gives 0, which the +1 keeps from ever being a
// real next number.
std::uint32_t nextPost(const Result& r) {
    return r.empty() ? 0u : r[0]["next_seq"].as<std::uint32_t>();
}

// Each reported bit counts on its own: a row missing any of them takes the missing ones and their
// time stamps, while bits it has already keep their first stamp. The time columns come before status
// so that they test the stored bits.
std::string statusUpdateSql(std::uint32_t flags, std::size_t mids) {
    // Example: flags holding two bits listed in kStatusColumns yield two time assignments and then
    // status; bits that match no entry still go into status but stamp no column.
    std::string sql = "UPDATE zelt_msg_status_user SET ";
    for (const auto& c : mysql_util::kStatusColumns) {
        if ((flags & c.bit) == 0) continue;
        sql += std::string(c.column) + " = IF((status & " + std::to_string(c.bit) +
               ") = 0, CURRENT_TIMESTAMP, " + c.column + "), ";
    }
    // The last test skips rows that already hold every reported bit, so the changed-row count
    // covers only rows that gained at least one bit.
    return sql + "status = status | ? WHERE send_uid = ? AND recv_uid = ? AND mid IN " +
           mysql_util::placeholderList(mids) + " AND (status & ?) != ?";
}

// Binds in the order of statusUpdateSql's placeholders: the bits to add, the pair, each mid, then
// the mask and its value for the last test. The bound query and the transaction's parameter list
// both go through here, so both overloads bind the same way.
template <typename Binder>
void bindStatusUpdate(Binder& binder, const std::vector<std::uint64_t>& mids, std::int32_t send_uid,
                      std::int32_t recv_uid, std::uint32_t flags) {
    binder << flags << send_uid << recv_uid;
    for (const std::uint64_t mid : mids) binder << mid;
    binder << flags << flags;
}

// Changes content only when mid belongs to this sender and recipient; a mid of another pair
// changes no row.
constexpr char kContentOfPairSql[] =
    "UPDATE zelt_msg_data_user SET content = ? WHERE mid = ? AND send_uid = ? AND recv_uid = ?";
// Changes content by mid alone, whichever pair the message belongs to.
constexpr char kContentSql[] = "UPDATE zelt_msg_data_user SET content = ? WHERE mid = ?";

// The forms without content leave that column to the table's default; the pair forms write two
// rows in one statement.
constexpr char kHistorySql[] =
    "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status) VALUES (?, ?, ?, "
    "?, ?)";
constexpr char kHistoryWithContentSql[] =
    "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, content)"
    " VALUES (?, ?, ?, ?, ?, ?)";
constexpr char kHistoryPairSql[] =
    "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status)"
    " VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?)";
constexpr char kHistoryPairWithContentSql[] =
    "INSERT INTO zelt_msg_action_history (flag_type, flag_id, recv_uid, post_mid, status, content)"
    " VALUES (?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)";

// The first row's id of a history insert, for a caller that looks for it after a lost answer.
web::orm::ResultCallback historyId(Tmysql_message_user::MidCallback callback) {
    // An empty callback yields an empty result callback, so nothing is reported back from the
    // transaction's statement.
    if (!callback) return {};
    return [callback = std::move(callback)](const Result& r) { callback(insertId(r)); };
}

// Matches both directions of the pair; bound as a, b, b, a.
constexpr char kClearSql[] = " WHERE (send_uid = ? AND recv_uid = ?) OR (send_uid = ? AND recv_uid = ?)";

}  // namespace

// Empty when the mark table and both its columns can be read; LIMIT 0 checks them without fetching
// rows. Otherwise the error text, or the no-client text when there is no client. Blocks the
// calling thread.
std::string Tmysql_message_user::postMarkTableProblem() const {
    const auto client = getDbClient();
    if (!client) return mysql_util::noClientText();
    try {
        client->execSqlSync("SELECT uid, max_post FROM zelt_msg_post_mark LIMIT 0");
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

void Tmysql_message_user::save_user_message_data_async(std::uint32_t send_uid, std::uint32_t recv_uid,
                                                       std::uint32_t send_post, std::uint32_t recv_post,
                                                       const std::string& content, std::uint32_t send_time,
                                                       std::uint64_t ref_mid, MidCallback callback) {
    // 0 unless the insert is known to have succeeded, so a refused insert and a lost answer both
    // give 0; a caller that must tell them apart uses the written form.
    save_user_message_data_written(send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid,
                                   [callback](const mysql_util::Written& w) {
                                       report(callback, w.ok() ? w.insert_id : std::uint64_t{0});
                                   });
}

void Tmysql_message_user::save_user_message_data_written(std::uint32_t send_uid, std::uint32_t recv_uid,
                                                         std::uint32_t send_post, std::uint32_t recv_post,
                                                         const std::string& content, std::uint32_t send_time,
                                                         std::uint64_t ref_mid, WrittenCallback callback) {
    // send_time arrives as Unix seconds and is stored through FROM_UNIXTIME.
    mysql_util::write(getDbClient(), R"sql(
            INSERT INTO zelt_msg_data_user
                (send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid)
            VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?))sql",
                      callback, send_uid, recv_uid, send_post, recv_post, content, send_time, ref_mid);
}

void Tmysql_message_user::find_user_message(std::uint32_t send_uid, std::uint32_t recv_uid,
                                            std::uint32_t send_post, std::uint32_t recv_post,
                                            std::function<void(std::optional<std::uint64_t>)> callback) {
    // Three outcomes: nothing when the query failed, 0 when no row holds all four values,
    // otherwise the mid. Placeholders come in the order send_uid, send_post, recv_uid, recv_post,
    // not the order of the parameters.
    query(
        getDbClient(),
        "SELECT mid FROM zelt_msg_data_user WHERE send_uid = ? AND send_post = ? AND recv_uid = ? AND "
        "recv_post = ?",
        callback, std::nullopt,
        [](const Result& r) {
            return std::optional<std::uint64_t>(r.empty() ? 0 : r[0]["mid"].as<std::uint64_t>());
        },
        send_uid, send_post, recv_uid, recv_post);
}

std::uint32_t Tmysql_message_user::get_user_max_post_mid(std::uint32_t uid) {
    // Reports the next free post number (highest used plus one), or 0 on failure; blocks until the
    // database answers. uid is bound three times: for the mark, as sender and as recipient.
    return mysql_util::execBlocking<std::uint32_t>(getDbClient(), kNextPostSql, 0, nextPost, uid, uid, uid);
}

void Tmysql_message_user::get_user_max_post_mid_async(std::uint32_t uid,
                                                      std::function<void(std::uint32_t)> callback) {
    // The same number without blocking; 0 on failure.
    query(getDbClient(), kNextPostSql, callback, 0u, nextPost, uid, uid, uid);
}

void Tmysql_message_user::update_user_message_content(std::uint64_t mid, const std::string& content,
                                                      BoolCallback callback) {
    // True when rowsChanged finds a changed row; false on failure.
    query(getDbClient(), kContentSql, callback, false, rowsChanged, content, mid);
}

void Tmysql_message_user::update_user_message_content(web::orm::Transaction& tx, std::uint64_t mid,
                                                      const std::string& content) {
    // Queued with no result callback, so nothing reports how many rows changed.
    tx.execSqlAsync(kContentSql, {}, content, mid);
}

void Tmysql_message_user::update_user_message_content_of_pair(std::uint64_t mid, std::uint32_t send_uid,
                                                              std::uint32_t recv_uid,
                                                              const std::string& content,
                                                              WrittenCallback callback) {
    // The written form lets a caller tell a refused update from one that matched no row of this
    // pair.
    mysql_util::write(getDbClient(), kContentOfPairSql, callback, content, mid, send_uid, recv_uid);
}

void Tmysql_message_user::update_user_message_content_of_pair(web::orm::Transaction& tx, std::uint64_t mid,
                                                              std::uint32_t send_uid, std::uint32_t recv_uid,
                                                              const std::string& content) {
    tx.execSqlAsync(kContentOfPairSql, {}, content, mid, send_uid, recv_uid);
}

void Tmysql_message_user::find_replaced_text(std::uint64_t mid, std::int32_t send_uid, std::int32_t recv_uid,
                                             std::uint32_t flag, const std::string& content,
                                             std::function<void(std::optional<bool>)> callback) {
    // Compared here, byte for byte: the column's collation would take "A" for "a".
    const auto replaced = [content, flag](const Result& r) {
        // False when the message is gone or its text differs; the status test runs only on a
        // match.
        if (r.empty() || r[0]["content"].as<std::string>() != content) return std::optional<bool>(false);
        // A match with no status row for this pair, which the LEFT JOIN gives as NULL, counts as
        // replaced, as does one whose status holds any bit of flag. Example: flag 4 with status 6
        // gives true; with status 3 it gives false.
        return std::optional<bool>(r[0]["status"].isNull() ||
                                   (r[0]["status"].as<std::uint32_t>() & flag) != 0);
    };
    // The pair narrows only the join, so the message is found by mid whatever pair it belongs to;
    // bound as send_uid, recv_uid, mid.
    query(getDbClient(), R"sql(
            SELECT d.content, s.status FROM zelt_msg_data_user d
            LEFT JOIN zelt_msg_status_user s ON s.mid = d.mid AND s.send_uid = ? AND s.recv_uid = ?
            WHERE d.mid = ?)sql",
          callback, std::nullopt, replaced, send_uid, recv_uid, mid);
}

void Tmysql_message_user::get_user_message_ids(std::uint64_t mid,
                                               std::function<void(const StoredIds&)> callback) {
    const auto ids = [](const Result& r) {
        // No row gives Found::no; a failed query reports a default-constructed StoredIds instead.
        if (r.empty()) return StoredIds{.found = StoredIds::Found::no};
        return StoredIds{.found = StoredIds::Found::yes,
                         .send_uid = r[0]["send_uid"].as<std::uint32_t>(),
                         .recv_uid = r[0]["recv_uid"].as<std::uint32_t>(),
                         .send_post = r[0]["send_post"].as<std::uint32_t>(),
                         .recv_post = r[0]["recv_post"].as<std::uint32_t>()};
    };
    query(getDbClient(),
          "SELECT send_uid, recv_uid, send_post, recv_post FROM zelt_msg_data_user WHERE mid = ?", callback,
          StoredIds{}, ids, mid);
}

void Tmysql_message_user::get_user_message_mid(
    std::uint32_t send_uid, std::uint32_t recv_uid, std::uint32_t send_post, std::uint32_t recv_post,
    std::function<void(std::uint64_t, const std::string&)> callback) {
    auto found = [callback](const Result& r) {
        // A missing row reports 0 with a reason, so a caller can tell it from a found mid by the
        // non-empty text.
        if (r.empty()) return report(callback, std::uint64_t{0}, std::string("Message not found"));
        report(callback, r[0]["mid"].as<std::uint64_t>(), std::string());
    };
    // The reason is the driver's own message, without the prefix of the other error texts.
    auto failed = [callback](const DbException* e) {
        // A null exception reports the no-client text.
        report(callback, std::uint64_t{0},
               e != nullptr ? std::string(e->base().what()) : mysql_util::noClientText());
    };
    // A non-zero send_post picks the sender's numbering; otherwise the message is looked up by the
    // recipient's number, so recv_post is ignored whenever send_post is set.
    if (send_post != 0) {
        queryThen(getDbClient(), "SELECT mid FROM zelt_msg_data_user WHERE send_uid = ? AND send_post = ?",
                  callback, failed, found, send_uid, send_post);
    } else {
        queryThen(getDbClient(), "SELECT mid FROM zelt_msg_data_user WHERE recv_uid = ? AND recv_post = ?",
                  callback, failed, found, recv_uid, recv_post);
    }
}

void Tmysql_message_user::get_user_all_messages(std::uint32_t uid, std::uint32_t post_from,
                                                std::uint64_t post_to, JsonCallback callback) {
    const auto messages = [uid](const Result& r) {
        Json::Value list(Json::arrayValue);
        for (const auto row : r) {
            Json::Value m(Json::objectValue);
            const auto sender = row["send_uid"].as<std::uint32_t>();
            m["server_mid"] = static_cast<Json::UInt64>(row["mid"].as<std::uint64_t>());
            m["send_uid"] = sender;
            m["recv_uid"] = row["recv_uid"].as<std::uint32_t>();
            // Each message is numbered from uid's side: its send_post when uid sent it, else its
            // recv_post.
            m["post_mid"] =
                sender == uid ? row["send_post"].as<std::uint32_t>() : row["recv_post"].as<std::uint32_t>();
            m["content"] = row["content"].as<std::string>();
            m["send_time"] = row["send_time"].as<std::uint32_t>();
            m["ref_mid"] = static_cast<Json::UInt64>(row["ref_mid"].as<std::uint64_t>());
            list.append(m);
        }
        return list;
    };
    // The range is (post_from, post_to] in uid's own numbers, matched as sender or as recipient,
    // newest first. Example: 3 and 6 return uid's posts 6, 5 and 4. uid is bound three times, once
    // for each placeholder that names it; a failure gives an empty array.
    query(getDbClient(), R"sql(
            SELECT mid, send_uid, recv_uid, send_post, recv_post, content,
                   UNIX_TIMESTAMP(send_time) as send_time, ref_mid
            FROM zelt_msg_data_user
            WHERE (send_uid = ? AND send_post > ? AND send_post <= ?)
               OR (recv_uid = ? AND recv_post > ? AND recv_post <= ?)
            ORDER BY CASE WHEN send_uid = ? THEN send_post ELSE recv_post END DESC;)sql",
          callback, Json::Value(Json::arrayValue), messages, uid, post_from, post_to, uid, post_from, post_to,
          uid);
}

void Tmysql_message_user::clearUserMessage(std::uint32_t a, std::uint32_t b, BoolCallback callback) {
    // Steps run in order: raise both users' marks, delete the pair's messages with their status
    // rows, delete the pair's leftover status rows, then report true. A failed mark insert reports
    // false and stops the chain.
    const auto client = getDbClient();
    // Status rows left without a message by a clear that ended half-way in earlier versions. The
    // conversation is cleared by then, and so it is reported whatever becomes of these.
    const auto deleteStatus = [client, a, b, callback](const Result&) {
        const auto logged = [callback, a, b](const DbException* e) {
            web::logError("sync/clear: status rows without a message not removed (users " +
                          std::to_string(a) + ", " + std::to_string(b) +
                          "): " + (e != nullptr ? mysql_util::errorText(*e) : mysql_util::noClientText()));
            report(callback, true);
        };
        queryThen(
            client, std::string("DELETE FROM zelt_msg_status_user") + kClearSql, callback, logged,
            [callback](const Result&) { report(callback, true); }, a, b, b, a);
    };
    // One statement for messages and their status rows: InnoDB runs it whole or not at all, so a
    // crash or a lost connection in the middle never leaves status rows without their message. One
    // that runs too long is stopped on the server before the failure is reported, so that a clear
    // answered as failed has deleted nothing.
    // A delete whose answer was lost, once it has ended on the server, is done when no message of
    // the conversation is left.
    const auto lostOrFailed = [client, a, b, callback, deleteStatus](const DbException* e) {
        // No client, a statement known not to have run, or one whose end on the server is not
        // known all report false without a check.
        if (e == nullptr || !e->mayHaveRun() || !e->settled()) return report(callback, false);
        // LIMIT 1 keeps the check to at most one row; a failed check reports false.
        queryThen(
            client, std::string("SELECT 1 FROM zelt_msg_data_user") + kClearSql + " LIMIT 1", callback, false,
            [callback, deleteStatus](const Result& left) {
                // A message still there means the delete did not take effect.
                if (!left.empty()) return report(callback, false);
                // Goes on to the status cleanup as if the delete had answered; the empty result is
                // never read.
                deleteStatus(Result());
            },
            a, b, b, a);
    };
    const auto deleteMessages = [client, a, b, callback, lostOrFailed, deleteStatus](const Result&) {
        // lostOrFailed handles a failure, and a success goes on to deleteStatus.
        mysql_util::queryThenStoppable(
            client,
            "DELETE d, s FROM zelt_msg_data_user d LEFT JOIN zelt_msg_status_user s ON s.mid = d.mid"
            " WHERE (d.send_uid = ? AND d.recv_uid = ?) OR (d.send_uid = ? AND d.recv_uid = ?)",
            callback, lostOrFailed, deleteStatus, a, b, b, a);
    };
    // Nothing is deleted unless the marks hold the numbers first.
    queryThen(client,
              std::string(R"sql(
            INSERT INTO zelt_msg_post_mark (uid, max_post)
            SELECT uid, MAX(seq) FROM (
                SELECT send_uid AS uid, send_post AS seq FROM zelt_msg_data_user WHERE send_uid IN (?, ?)
                UNION ALL
                SELECT recv_uid, recv_post FROM zelt_msg_data_user WHERE recv_uid IN (?, ?)) AS used
            GROUP BY uid)sql") +
                  kRaiseMarkSql,
              callback, false, deleteMessages, a, b, a, b);
}

void Tmysql_message_user::raise_user_post_marks(std::uint32_t a, std::uint32_t post_a, std::uint32_t b,
                                                std::uint32_t post_b, BoolCallback callback) {
    // Raises both marks in one statement, each only upward; true when the statement ran, whatever
    // it changed.
    query(getDbClient(),
          std::string("INSERT INTO zelt_msg_post_mark (uid, max_post) VALUES (?, ?), (?, ?)") + kRaiseMarkSql,
          callback, false, ran, a, post_a, b, post_b);
}

void Tmysql_message_user::save_user_message_status_async(std::uint64_t mid, std::uint32_t send_uid,
                                                         std::uint32_t recv_uid, std::uint32_t status,
                                                         BoolCallback callback) {
    // A plain insert of the full initial status; true when rowsChanged finds the row written.
    mysql_util::query(
        getDbClient(),
        "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, ?)", callback,
        false, mysql_util::rowsChanged, mid, send_uid, recv_uid, status);
}

void Tmysql_message_user::update_user_message_status(const std::vector<std::uint64_t>& mids,
                                                     std::int32_t send_uid, std::int32_t recv_uid,
                                                     std::uint32_t flags, BoolCallback callback) {
    // No mids report false without a query. Otherwise true only when some row gained a bit, so
    // reporting bits that every message already holds gives false.
    if (mids.empty()) return report(callback, false);
    write_user_message_status(mids, send_uid, recv_uid, flags, [callback](const mysql_util::Written& w) {
        report(callback, w.ok() && w.affected != 0);
    });
}

void Tmysql_message_user::write_user_message_status(const std::vector<std::uint64_t>& mids,
                                                    std::int32_t send_uid, std::int32_t recv_uid,
                                                    std::uint32_t flags, WrittenCallback callback) {
    // No mids report a write made from an empty result, without touching the database.
    if (mids.empty()) return report(callback, mysql_util::writtenOf(Result()));
    mysql_util::writeBound(
        getDbClient(), statusUpdateSql(flags, mids.size()), callback,
        [&](web::orm::SqlBinder& binder) { bindStatusUpdate(binder, mids, send_uid, recv_uid, flags); });
}

void Tmysql_message_user::write_user_message_status(web::orm::Transaction& tx,
                                                    const std::vector<std::uint64_t>& mids,
                                                    std::int32_t send_uid, std::int32_t recv_uid,
                                                    std::uint32_t flags) {
    // No mids queue nothing.
    if (mids.empty()) return;
    web::orm::SqlParams params;
    bindStatusUpdate(params, mids, send_uid, recv_uid, flags);
    tx.execSqlListAsync(statusUpdateSql(flags, mids.size()), {}, std::move(params));
}

void Tmysql_message_user::get_user_message_status(
    std::int32_t send_uid, std::int32_t recv_uid, const std::vector<std::uint64_t>& mids,
    std::function<void(const std::vector<std::pair<std::uint64_t, std::uint32_t>>&)> callback) {
    using Pairs = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
    // No mids give an empty list without a query, as does a failure. Mids without a status row for
    // the pair are left out, and the list follows ascending mid, not the order of mids.
    if (mids.empty()) return report(callback, Pairs());
    const auto pairs = [](const Result& r) {
        Pairs list;
        list.reserve(r.size());
        for (const auto row : r)
            list.emplace_back(row["mid"].as<std::uint64_t>(), row["status"].as<std::uint32_t>());
        return list;
    };
    queryBound(
        getDbClient(),
        "SELECT mid, status FROM zelt_msg_status_user WHERE send_uid = ? AND recv_uid = ? AND mid IN " +
            mysql_util::placeholderList(mids.size()) + " ORDER BY mid ASC",
        callback, Pairs(), pairs, [&](web::orm::SqlBinder& binder) {
            binder << send_uid << recv_uid;
            for (const std::uint64_t mid : mids) binder << mid;
        });
}

void Tmysql_message_user::get_message_status_detail(std::uint32_t recv_uid, std::uint64_t mid,
                                                    JsonCallback callback) {
    // Matches by mid and recipient only; the sender is not checked. statusDetail turns the row
    // into the reply; a failure gives a null Json value.
    query(getDbClient(), R"sql(
            SELECT sent_time, delivered_time, read_time, edited_time, revoked_time, deleted_time, status
            FROM `zelt_msg_status_user` WHERE mid = ? AND recv_uid = ?)sql",
          callback, Json::Value(), mysql_util::statusDetail, mid, recv_uid);
}

void Tmysql_message_user::save_user_offline_message_async(std::uint64_t mid, std::uint32_t send_uid,
                                                          std::uint32_t recv_uid, BoolCallback callback) {
    // The rows written here are what get_message_count_async counts per sender.
    query(getDbClient(), "INSERT INTO zelt_msg_offline_user (mid, send_uid, recv_uid) VALUES (?, ?, ?)",
          callback, false, rowsChanged, mid, send_uid, recv_uid);
}

void Tmysql_message_user::get_message_count_async(
    std::uint32_t recv_uid, std::function<void(const std::map<std::uint32_t, std::uint32_t>&)> callback) {
    using Counts = std::map<std::uint32_t, std::uint32_t>;
    // One entry per sender with at least one row for recv_uid. Example: three rows from 5 and one
    // from 9 give {5: 3, 9: 1}; a failure gives an empty map.
    const auto counts = [](const Result& r) {
        Counts bySender;
        for (const auto row : r)
            bySender[row["send_uid"].as<std::uint32_t>()] = row["count"].as<std::uint32_t>();
        return bySender;
    };
    query(
        getDbClient(),
        "SELECT send_uid, COUNT(*) AS count FROM zelt_msg_offline_user WHERE recv_uid = ? GROUP BY send_uid",
        callback, Counts(), counts, recv_uid);
}

void Tmysql_message_user::save_message_action_history(std::int32_t flag_type, std::uint32_t flag_id,
                                                      std::uint32_t recv_uid, std::uint64_t post_mid,
                                                      std::uint32_t status, const std::string& content,
                                                      MidCallback callback) {
    const auto client = getDbClient();
    // Empty content picks the statement without the content column, so the column gets its table
    // default rather than an empty string. The new hid is reported, 0 on failure.
    if (content.empty()) {
        query(client, kHistorySql, callback, std::uint64_t{0}, insertId, flag_type, flag_id, recv_uid,
              post_mid, status);
    } else {
        query(client, kHistoryWithContentSql, callback, std::uint64_t{0}, insertId, flag_type, flag_id,
              recv_uid, post_mid, status, content);
    }
}

void Tmysql_message_user::save_message_action_history(web::orm::Transaction& tx, std::int32_t flag_type,
                                                      std::uint32_t flag_id, std::uint32_t recv_uid,
                                                      std::uint64_t post_mid, std::uint32_t status,
                                                      const std::string& content, MidCallback hid) {
    // The new hid reaches hid only when hid is set.
    if (content.empty()) {
        tx.execSqlAsync(kHistorySql, historyId(std::move(hid)), flag_type, flag_id, recv_uid, post_mid,
                        status);
    } else {
        tx.execSqlAsync(kHistoryWithContentSql, historyId(std::move(hid)), flag_type, flag_id, recv_uid,
                        post_mid, status, content);
    }
}

void Tmysql_message_user::save_message_action_history_ex(std::int32_t flag_type, std::uint32_t id_a,
                                                         std::uint64_t post_a, std::uint32_t id_b,
                                                         std::uint64_t post_b, std::uint32_t status,
                                                         const std::string& content, MidCallback callback) {
    const auto client = getDbClient();
    // In a group both rows carry id_b as recipient; in other chats both carry 0. The reported id
    // is the first row's, 0 on failure.
    const std::uint32_t r = flag_type == CHAT_TYPE_GROUP ? id_b : 0;
    if (content.empty()) {
        query(client, kHistoryPairSql, callback, std::uint64_t{0}, insertId, flag_type, id_a, r, post_a,
              status, flag_type, id_b, r, post_b, status);
    } else {
        query(client, kHistoryPairWithContentSql, callback, std::uint64_t{0}, insertId, flag_type, id_a, r,
              post_a, status, content, flag_type, id_b, r, post_b, status, content);
    }
}

void Tmysql_message_user::save_message_action_history_ex(web::orm::Transaction& tx, std::int32_t flag_type,
                                                         std::uint32_t id_a, std::uint64_t post_a,
                                                         std::uint32_t id_b, std::uint64_t post_b,
                                                         std::uint32_t status, const std::string& content,
                                                         MidCallback hid) {
    // The same two rows, queued on the transaction.
    const std::uint32_t r = flag_type == CHAT_TYPE_GROUP ? id_b : 0;
    if (content.empty()) {
        tx.execSqlAsync(kHistoryPairSql, historyId(std::move(hid)), flag_type, id_a, r, post_a, status,
                        flag_type, id_b, r, post_b, status);
    } else {
        tx.execSqlAsync(kHistoryPairWithContentSql, historyId(std::move(hid)), flag_type, id_a, r, post_a,
                        status, content, flag_type, id_b, r, post_b, status, content);
    }
}

void Tmysql_message_user::find_action_history(std::uint64_t hid,
                                              std::function<void(std::optional<bool>)> callback) {
    // Nothing on failure; otherwise whether a row with this hid exists.
    query(
        getDbClient(), "SELECT 1 FROM zelt_msg_action_history WHERE hid = ?", callback, std::nullopt,
        [](const Result& r) { return std::optional<bool>(!r.empty()); }, hid);
}

void Tmysql_message_user::get_max_action_history_id_async(std::int32_t flag_type, std::int32_t flag_id,
                                                          std::int32_t recv_uid, MidCallback callback) {
    const auto client = getDbClient();
    const auto newest = [](const Result& r) {
        return r.empty() ? std::uint64_t{0} : r[0]["max_hid"].as<std::uint64_t>();
    };
    const std::string head = "SELECT MAX(hid) AS max_hid FROM zelt_msg_action_history";
    // In a group only rows addressed to recv_uid exactly are searched, so rows stored for the
    // whole group (recipient 0) do not count; other chats ignore recv_uid. Failure gives 0.
    if (flag_type == CHAT_TYPE_GROUP) {
        query(client, head + " WHERE flag_type = ? AND flag_id = ? AND recv_uid = ?", callback,
              std::uint64_t{0}, newest, flag_type, flag_id, recv_uid);
    } else {
        query(client, head + " WHERE flag_type = ? AND flag_id = ?", callback, std::uint64_t{0}, newest,
              flag_type, flag_id);
    }
}

void Tmysql_message_user::get_message_action_history(std::int32_t flag_type, std::uint32_t flag_id,
                                                     std::uint32_t recv_uid, std::uint64_t hid,
                                                     JsonCallback callback) {
    const auto client = getDbClient();
    const auto rows = [](const Result& r) {
        Json::Value list(Json::arrayValue);
        for (const auto row : r) {
            Json::Value h(Json::objectValue);
            h["hid"] = static_cast<Json::UInt64>(row["hid"].as<std::uint64_t>());
            h["post_mid"] = static_cast<Json::UInt64>(row["post_mid"].as<std::uint64_t>());
            h["status"] = row["status"].as<std::uint32_t>();
            h["content"] = row["content"].as<std::string>();
            list.append(h);
        }
        return list;
    };
    // Reported when the query fails.
    const Json::Value none(Json::arrayValue);
    const std::string head = "SELECT hid, post_mid, status, content FROM zelt_msg_action_history";
    if (flag_type == CHAT_TYPE_GROUP) {
        // A member's own rows and the rows meant for every member (recipient 0): a revoke or edit
        // is stored once for the whole group.
        query(client, head + R"sql( WHERE flag_type = ? AND flag_id = ? AND (recv_uid = ? OR recv_uid = 0)
                                      AND hid > ? ORDER BY hid DESC)sql",
              callback, none, rows, flag_type, flag_id, recv_uid, hid);
    } else {
        // Outside groups recv_uid plays no part: every row of the chat after hid comes back,
        // newest first.
        query(client, head + " WHERE flag_type = ? AND flag_id = ? AND hid > ? ORDER BY hid DESC", callback,
              none, rows, flag_type, flag_id, hid);
    }
}
