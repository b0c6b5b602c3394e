// Accounts and profiles, new-user provisioning, device tokens and file boxes.
#include "ztlogin/src/mysql_login.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "web/task.h"
#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/mysql_db_util.h"

using mysql_util::execBlocking;
using mysql_util::execBlockingMapped;
using mysql_util::query;
using mysql_util::queryBound;
using mysql_util::queryThen;
using mysql_util::ran;
using mysql_util::rowsChanged;
using mysql_util::ToError;
using web::orm::DbException;
using web::orm::Result;

// Starts as nullptr; nothing in this file assigns it.
Tmysql_login* g_mysql_login = nullptr;

namespace {

// Concatenated into the SQL texts below, so it must stay a plain table name.
const std::string kUserTable = "zelt_user";
// The server's error number for a row whose unique key is taken.
constexpr unsigned kDuplicateKeyError = 1062;

// Lower-case hexadecimal MD5 of the text; empty when the digest cannot be computed.
std::string md5Hex(const std::string& text) {
    // Sized for the largest digest EVP can produce. MD5 fills 16 bytes and length reports how
    // many.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest returns 1 on success. Any other result gives "", which the callers treat as
    // failure.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, then low: byte 0xa3 becomes "a3", so the hex text is 32 characters
        // for MD5.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

// One key per column named by the column; NULL stays JSON null, everything else is text.
Json::Value wholeRow(const Result& result, std::size_t index) {
    Json::Value object(Json::objectValue);
    const auto row = result[index];
    for (std::size_t c = 0; c < result.columns(); ++c) {
        const auto field = row[c];
        // Every non-null value is read as text, so a numeric column such as uid comes back as the
        // string "42", not the number.
        object[result.columnName(c)] = field.isNull() ? Json::Value() : Json::Value(field.as<std::string>());
    }
    return object;
}

}  // namespace

// Blocks until the insert finishes. It returns the new uid, or 0 on any failure.
std::uint32_t Tmysql_login::RegisterUserAccount(const std::string& account, const std::string& name,
                                                const std::string& password, const std::string& shows,
                                                bool* account_taken) {
    if (account_taken != nullptr) *account_taken = false;
    // The stored password is MD5 of password plus a fresh 6-character salt. The salt is stored
    // beside it so a login can redo the digest.
    const std::string salt = Tfun_common{}.getRandString(6);
    const std::string digest = md5Hex(password + salt);
    if (digest.empty()) return 0;
    // The unique key on the account decides between two registrations that passed the check.
    const std::int64_t uid = execBlockingMapped<std::int64_t>(
        getDbClient(),
        "INSERT INTO " + kUserTable +
            " (`account`, `name`, `shows`, `password`, `salt`) VALUES (?, ?, ?, ?, ?)",
        0,
        [](const Result& r) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(r.insertId())); },
        [](const DbException& e) { return e.errorCode() == kDuplicateKeyError ? -1 : 0; }, account, name,
        shows, digest, salt);
    // Only the duplicate-key mapping yields -1. Any other failure yields 0 and leaves
    // account_taken false.
    if (uid < 0 && account_taken != nullptr) *account_taken = true;
    // Example: a taken account gives -1, so the flag is set and 0 is returned. A new row with
    // insertId 57 returns 57.
    return uid > 0 ? static_cast<std::uint32_t>(uid) : 0;
}

namespace {

// The order of these 25 names is the order of the values in every limits vector and of every bind
// below.
constexpr std::array<const char*, 25> kLimitColumns = {
    "login_login", "login_fromnat",   "login_fromapp", "login_hide",   "login_multiple",
    "edit_name",   "edit_show",       "edit_info",     "edit_pswd",    "edit_avatar",
    "send_msg",    "send_file",       "send_photo",    "send_flash",   "send_call",
    "send_p2p",    "group_new",       "group_msg",     "group_file",   "pub_bd_dept",
    "pub_bd_all",  "view_hide_login", "view_net_addr", "view_purview", "linux_pc_only"};

// The update binds the values and then the uid, the insert the uid and then the values.
std::string limitUpdateSql() {
    // Produces "UPDATE zelt_limit SET login_login = ?, ..., linux_pc_only = ? WHERE uid = ?",
    // which is 26 placeholders.
    std::string update = "UPDATE zelt_limit SET ";
    for (std::size_t i = 0; i < kLimitColumns.size(); ++i)
        update += std::string(i == 0 ? "" : ", ") + kLimitColumns[i] + " = ?";
    return update + " WHERE uid = ?";
}
std::string limitInsertSql() {
    std::string insert = "INSERT INTO zelt_limit (uid";
    for (const char* column : kLimitColumns) insert += std::string(", ") + column;
    // placeholderList is given 26 slots: one for uid plus one per column.
    return insert + ") VALUES " + mysql_util::placeholderList(kLimitColumns.size() + 1);
}
// Decides between limitInsertSql and limitUpdateSql for a uid.
constexpr char kLimitCheckSql[] = "SELECT 1 FROM zelt_limit WHERE uid = ?";

}  // namespace

namespace {

constexpr char kNewUserSql[] =
    "INSERT INTO zelt_user (`account`, `name`, `shows`, `password`, `salt`) VALUES (?, ?, ?, ?, ?)";

// What provisionRows reports back. end is the commit outcome, and the ids stay 0 for steps that
// did not run.
struct ProvisionRows {
    web::orm::TransactionOutcome end;
    bool userRefused = false;  // the account's insert was what failed
    std::uint32_t uid = 0;
    // Position given in zelt_deptuser. It stays 0 for a non-office user or when the MAX read
    // failed.
    std::uint32_t order = 0;
};

// The parameters are taken by value so the coroutine frame holds its own copies across each
// co_await.
web::Task<ProvisionRows> provisionRows(web::orm::DbClientPtr client, Tmysql_login::NewUser n,
                                       std::string digest, std::string salt) {
    ProvisionRows rows;
    // All statements run on one transaction, so the user, limits, department row and attrver bump
    // are committed or rolled back together.
    const auto tx = client->newTransaction();
    const std::optional<Result> user =
        co_await tx->execCoro(kNewUserSql, n.account, n.name, n.shows, digest, salt);
    // execCoro yields no Result when the statement failed. This records that the account insert
    // itself was the step that failed.
    rows.userRefused = !user;
    if (user) rows.uid = static_cast<std::uint32_t>(user->insertId());
    // Limits are written only when at least 25 values were given. A shorter list skips this step
    // without failing the transaction.
    if (user && n.limits.size() >= kLimitColumns.size()) {
        const std::optional<Result> had = co_await tx->execCoro(kLimitCheckSql, rows.uid);
        if (had) {
            web::orm::SqlParams values;
            // The insert takes uid first and the update takes it last, matching the column order
            // of the two SQL builders.
            if (had->empty()) values << rows.uid;
            for (std::size_t i = 0; i < kLimitColumns.size(); ++i) values << n.limits[i];
            if (!had->empty()) values << rows.uid;
            // Named, not a temporary of the co_await: GCC 12 destroys a temporary of a conditional
            // there twice.
            const std::string sql = had->empty() ? limitInsertSql() : limitUpdateSql();
            co_await tx->execListCoro(sql, std::move(values));
        }
    }
    // Only an office user gets a department row and a raised attrver.
    if (user && n.office) {
        // Read inside the transaction, so the order is the one the insert goes with.
        const std::optional<Result> highest =
            co_await tx->execCoro("SELECT MAX(`order`) AS maxid FROM `zelt_deptuser`");
        if (highest) {
            // Example: MAX(order) 41 gives order 42. An empty table makes MAX NULL, so the first
            // user gets 1.
            rows.order = (highest->empty() || (*highest)[0]["maxid"].isNull()
                              ? 0u
                              : (*highest)[0]["maxid"].as<std::uint32_t>()) +
                         1;
            co_await tx->execCoro("INSERT INTO `zelt_deptuser` (uid, did, `order`) VALUES (?, ?, ?)",
                                  rows.uid, n.deptid, rows.order);
            // Adds the attrver key at 1 the first time, and raises it by one on each later call.
            co_await tx->execCoro(R"sql(
                INSERT INTO `zelt_config` (ini_key, value_long) VALUES ('attrver', 1)
                ON DUPLICATE KEY UPDATE value_long = value_long + 1)sql");
        }
    }
    // The outcome carries the state, any error, and whether the server has settled the session.
    rows.end = co_await tx->commitCoro();
    co_return rows;
}

}  // namespace

// Blocks the caller until the whole transaction has finished, through syncWait.
Tmysql_login::Provisioned Tmysql_login::provisionUser(const NewUser& user) {
    using State = web::orm::TransactionOutcome::State;
    Provisioned p;
    const auto client = getDbClient();
    if (!client) {
        p.problem = mysql_util::noClientText();
        return p;
    }
    const std::string salt = Tfun_common{}.getRandString(6);
    const std::string digest = md5Hex(user.password + salt);
    if (digest.empty()) {
        p.problem = "the password digest could not be computed";
        return p;
    }
    const ProvisionRows rows = web::syncWait(provisionRows(client, user, digest, salt));
    p.uid = rows.uid;
    p.order = rows.order;
    // Only a committed transaction reports stored at once.
    if (rows.end.state == State::committed) {
        p.state = Provisioned::State::stored;
        return p;
    }
    p.problem = rows.end.error ? mysql_util::errorText(*rows.end.error) : std::string("rolled back");
    if (rows.end.state == State::rolledBack) {
        // The unique key on the account decides between two registrations that passed the check.
        const bool taken =
            rows.userRefused && rows.end.error && rows.end.error->errorCode() == kDuplicateKeyError;
        p.state = taken ? Provisioned::State::accountTaken : Provisioned::State::notStored;
        return p;
    }
    // The COMMIT's answer was lost: once its session has left the server, the account tells.
    p.state = Provisioned::State::unknown;
    // Until the session has settled the COMMIT may still land, so the state stays unknown.
    if (!rows.end.settled) return p;
    const std::optional<std::uint32_t> found = lookupAccount(user.account);
    // A failed lookup leaves the state unknown.
    if (!found) return p;
    // No row with this account means the COMMIT did not land.
    if (*found == 0) {
        p.state = Provisioned::State::notStored;
    } else if (*found == rows.uid) {
        p.state = Provisioned::State::stored;
    } else {
        p.state = Provisioned::State::accountTaken;
    }
    return p;
}

// Folds a failed lookup into 0, so 0 means either "no such account" or "could not ask".
std::uint32_t Tmysql_login::UserAccountIsExist(const std::string& account) {
    return lookupAccount(account).value_or(0);
}

// Gives no answer when the query fails, 0 unless exactly one row matches, and otherwise that row's
// uid.
std::optional<std::uint32_t> Tmysql_login::lookupAccount(const std::string& account) {
    return execBlocking<std::optional<std::uint32_t>>(
        getDbClient(), "SELECT uid FROM " + kUserTable + " WHERE account = ?", std::nullopt,
        [](const Result& r) { return r.size() == 1 ? r[0]["uid"].as<std::uint32_t>() : 0u; }, account);
}

void Tmysql_login::getUserFullData(std::uint32_t uid, JsonCallback callback) {
    // An unknown uid gives JSON null. Otherwise sex is numeric and every other field is text.
    const auto profile = [](const Result& r) {
        if (r.empty()) return Json::Value();
        const auto row = r[0];
        Json::Value fields(Json::objectValue);
        for (const char* key : {"account", "name"}) fields[key] = row[key].as<std::string>();
        fields["sex"] = row["sex"].as<std::uint32_t>();
        for (const char* key : {"job", "birth", "mobile", "extnum", "area", "email", "webs", "shows"})
            fields[key] = row[key].as<std::string>();
        return fields;
    };
    query(getDbClient(),
          "SELECT account, name, sex, job, birth, mobile, extnum, area, email, webs, shows FROM " +
              kUserTable + " WHERE uid = ?",
          callback, Json::Value(), profile, uid);
}

void Tmysql_login::getPcInfo(std::uint32_t uid, TextCallback callback) {
    query(
        getDbClient(), "SELECT pcinfo FROM " + kUserTable + " WHERE uid = ?", callback, std::string(),
        [](const Result& r) { return r.empty() ? std::string() : r[0]["pcinfo"].as<std::string>(); }, uid);
}

void Tmysql_login::userUpdateName(std::uint32_t uid, const std::string& name, BoolCallback callback) {
    query(getDbClient(), "UPDATE " + kUserTable + " SET `name` = ? WHERE uid = ?", callback, false,
          rowsChanged, name, uid);
}

void Tmysql_login::userUpdateShow(std::uint32_t uid, const std::string& shows, BoolCallback callback) {
    query(getDbClient(), "UPDATE " + kUserTable + " SET `shows` = ? WHERE uid = ?", callback, false,
          rowsChanged, shows, uid);
}

void Tmysql_login::writeOwnText(std::uint32_t uid, OwnText which, const std::string& value,
                                WrittenCallback callback) {
    // Only these two fixed names are spliced into the SQL, whatever the caller passes.
    const std::string column = which == OwnText::name ? "name" : "shows";
    const auto client = getDbClient();
    // Reads the column back, for use only when the transaction's outcome is lost. found gets true
    // only if the stored text equals value.
    const auto look = [client, uid, column, value](std::function<void(std::optional<bool>)> found) {
        // Compared here, byte for byte: the column's collation may take other texts for equal.
        query(
            client, "SELECT `" + column + "` AS text FROM " + kUserTable + " WHERE uid = ?", found,
            std::nullopt,
            [value](const Result& r) {
                // Exactly one non-null row whose bytes equal value counts as written. A missing
                // user or a NULL counts as not written.
                return std::optional<bool>(r.size() == 1 && !r[0]["text"].isNull() &&
                                           r[0]["text"].as<std::string>() == value);
            },
            uid);
    };
    // The update and the version bump share one transaction, so a changed text never lands without
    // its version raised.
    mysql_util::transact(
        client,
        [uid, column, value](const web::orm::TransactionPtr& tx,
                             const std::shared_ptr<std::uint64_t>& changed) {
            // changed is shared with the outcome handler, which reads the affected-row count from
            // it.
            tx->execSqlAsync(
                "UPDATE " + kUserTable + " SET `" + column + "` = ? WHERE uid = ?",
                [tx, changed, uid](const Result& r) {
                    *changed = r.affectedRows();
                    // The same text again raises no version: nothing new to fetch.
                    if (*changed != 0) tx->execSqlAsync(userDataVersionSql({uid}), [](const Result&) {});
                },
                value, uid);
        },
        [look, callback](const mysql_util::Written& w) { mysql_util::settleLost(w, look, callback); });
}

// Blocks until done. It is true only through rowsChanged, so an unknown uid gives false.
bool Tmysql_login::UpdateUserAvatarVersion(std::int32_t uid) {
    return execBlocking<bool>(getDbClient(), "UPDATE " + kUserTable + " SET aver = aver + 1 WHERE uid = ?",
                              false, rowsChanged, uid);
}

void Tmysql_login::loadUserLoginInfo(const std::string& account, JsonCallback callback,
                                     ErrorCallback onError) {
    const auto info = [](const Result& r) {
        // Exactly one matching row is needed. Anything else reports JSON null, not an error.
        if (r.size() != 1) return Json::Value();
        const auto row = r[0];
        Json::Value fields(Json::objectValue);
        for (const char* key : {"uid", "password", "salt", "aver"}) fields[key] = row[key].as<std::string>();
        return fields;
    };
    // ToError sends a failed query to onError instead of calling callback with a fallback.
    query(getDbClient(), "SELECT uid, password, salt, aver FROM " + kUserTable + " WHERE account = ?",
          callback, ToError{onError}, info, account);
}

// The uid arrives as a string and is bound as such.
void Tmysql_login::getUserById(const std::string& uid, JsonCallback callback, ErrorCallback onError) {
    query(
        getDbClient(), "SELECT * FROM " + kUserTable + " WHERE uid = ?", callback, ToError{onError},
        [](const Result& r) { return r.empty() ? Json::Value() : wholeRow(r, 0); }, uid);
}

void Tmysql_login::getAllUsers(JsonCallback callback, ErrorCallback onError) {
    // total is the number of rows returned, and users holds each row as wholeRow builds it.
    const auto everyone = [](const Result& r) {
        Json::Value all(Json::objectValue);
        all["total"] = static_cast<Json::Int>(r.size());
        Json::Value users(Json::arrayValue);
        for (std::size_t i = 0; i < r.size(); ++i) users.append(wholeRow(r, i));
        all["users"] = std::move(users);
        return all;
    };
    query(getDbClient(), "SELECT * FROM " + kUserTable, callback, ToError{onError}, everyone);
}

bool Tmysql_login::saveUserLimit(std::uint32_t uid, const std::vector<int>& limits) {
    const auto& kColumns = kLimitColumns;
    // Fewer than 25 values fail at once. Values past the 25th are dropped when values is built
    // below.
    if (limits.size() < kColumns.size()) return false;
    const std::string update = limitUpdateSql();
    const std::string insert = limitInsertSql();

    const std::vector<int> values(limits.begin(), limits.begin() + kColumns.size());
    // waitFor blocks until done is called and returns what it was given, with false as the
    // fallback.
    return mysql_util::waitFor(false, [&](const std::function<void(bool)>& done) {
        const auto client = getDbClient();
        // The existence check and the write are two separate statements, not one transaction.
        queryThen(
            client, kLimitCheckSql, done, false,
            [client, uid, values, update, insert, done](const Result& r) {
                // The values are many, so the write goes through the stream form.
                if (!r.empty()) {
                    // The update binds the 25 values and then uid; the insert below binds uid
                    // first.
                    queryBound(client, update, done, false, rowsChanged, [&](web::orm::SqlBinder& binder) {
                        for (const int v : values) binder << v;
                        binder << uid;
                    });
                } else {
                    queryBound(client, insert, done, false, rowsChanged, [&](web::orm::SqlBinder& binder) {
                        binder << uid;
                        for (const int v : values) binder << v;
                    });
                }
            },
            uid);
    });
}

std::uint32_t Tmysql_login::getMaxUserOrder() {
    // An empty table makes MAX NULL, which is reported as 0, as is a failed query.
    return execBlocking<std::uint32_t>(getDbClient(), "SELECT MAX(`order`) AS maxid FROM `zelt_deptuser`", 0,
                                       [](const Result& r) {
                                           if (r.empty() || r[0]["maxid"].isNull()) return 0u;
                                           return r[0]["maxid"].as<std::uint32_t>();
                                       });
}

std::optional<bool> Tmysql_login::departmentExists(std::uint32_t did) {
    // No answer when the query fails. Otherwise it reports whether any zelt_deptuser row has this
    // did, so a department with no members reads as false.
    return execBlocking<std::optional<bool>>(
        getDbClient(), "SELECT 1 FROM `zelt_deptuser` WHERE did = ? LIMIT 1", std::nullopt,
        [](const Result& r) { return !r.empty(); }, did);
}

namespace {

// Sends one insert whose future carries the insert id, or -1 when nothing was inserted or it failed.
template <typename... Args>
std::future<long> insertWithFuture(const mysql_util::DbClientPtr& client, const std::string& sql,
                                   Args&&... args) {
    // The promise is shared so the stored callback keeps it alive after this function returns the
    // future.
    auto promise = std::make_shared<std::promise<long>>();
    auto future = promise->get_future();
    const std::function<void(long)> done = [promise](long id) { promise->set_value(id); };
    query(
        client, sql, done, -1L,
        [](const Result& r) {
            // -1 when no row was inserted or no insert id came back. -1 is also the fallback
            // passed to query.
            return r.affectedRows() != 0 && r.insertId() != 0 ? static_cast<long>(r.insertId()) : -1L;
        },
        std::forward<Args>(args)...);
    return future;
}

}  // namespace

std::future<long> Tmysql_login::AddUserToDeptuserTable(std::uint32_t uid, std::uint32_t did,
                                                       std::uint32_t order) {
    return insertWithFuture(getDbClient(), "INSERT INTO `zelt_deptuser` (uid, did, `order`) VALUES (?, ?, ?)",
                            uid, did, order);
}

// Always returns true at once. The real outcome reaches callback through ran.
bool Tmysql_login::incrementValueLong(const std::string& key, BoolCallback callback) {
    query(getDbClient(), R"sql(
            INSERT INTO `zelt_config` (ini_key, value_long) VALUES (?, 1)
            ON DUPLICATE KEY UPDATE value_long = value_long + 1)sql",
          callback, false, ran, key);
    return true;
}

std::future<long> Tmysql_login::add_friend_node(std::uint32_t a, std::uint32_t b) {
    // Inserts the friendship in both directions. INSERT IGNORE skips rows that already exist, so
    // when both exist the future gets -1.
    return insertWithFuture(getDbClient(),
                            "INSERT IGNORE INTO `zelt_friend` (ouid, uid) VALUES (?, ?), (?, ?)", a, b, b, a);
}

void Tmysql_login::UpdateToken(std::uint32_t uid, const std::string& devtoken, std::uint32_t devtype,
                               BoolCallback callback) {
    // With no callback the write still runs, with an empty Written callback.
    if (!callback) return writeToken(uid, devtoken, devtype, {});
    // REPLACE counts 1 for a new row and 2 for one that took the place of an old one.
    writeToken(uid, devtoken, devtype, [callback](const mysql_util::Written& w) {
        callback(w.ok() && (w.affected == 1 || w.affected == 2));
    });
}

void Tmysql_login::DeleteAppDevice(std::uint32_t uid, BoolCallback callback) {
    // ranFlag makes the bool depend on the delete having run, not on a device row having existed.
    eraseToken(uid, mysql_util::ranFlag(std::move(callback)));
}

void Tmysql_login::writeToken(std::uint32_t uid, const std::string& devtoken, std::uint32_t devtype,
                              WrittenCallback callback) {
    // REPLACE keeps one row per unique key of zelt_device instead of failing on a clash.
    mysql_util::write(getDbClient(), "REPLACE INTO zelt_device (uid, devtoken, devtype) VALUES (?, ?, ?)",
                      callback, uid, devtoken, devtype);
}

void Tmysql_login::eraseToken(std::uint32_t uid, WrittenCallback callback) {
    mysql_util::write(getDbClient(), "DELETE FROM zelt_device WHERE uid = ?", callback, uid);
}

void Tmysql_login::addFileToSendRecvBox(std::uint32_t send_uid, std::uint32_t recv_uid,
                                        const std::string& name, const std::string& hash, std::uint64_t size,
                                        BoolCallback callback) {
    // Writes the sender's send-box row and the receiver's receive-box row. user names the other
    // party in each.
    query(
        getDbClient(), R"sql(
            INSERT INTO `zelt_cloud_user_file` (`uid`, `name`, `hash`, `type`, `user`, `size`)
            VALUES (?, ?, ?, ?, ?, ?),(?, ?, ?, ?, ?, ?))sql",
        callback, false, [](const Result& r) { return r.affectedRows() == 2; }, send_uid, name, hash,
        DISK_FILE_SEND_BOX, recv_uid, size, recv_uid, name, hash, DISK_FILE_RECV_BOX, send_uid, size);
}

void Tmysql_login::addFileToFileBox(std::uint32_t uid, const std::string& name, const std::string& hash,
                                    std::int32_t type, std::uint64_t size, BoolCallback callback) {
    // A file-box entry names its own uid as user. type is the caller's value as given.
    query(getDbClient(), R"sql(
            INSERT INTO `zelt_cloud_user_file` (`uid`, `name`, `hash`, `type`, `user`, `size`)
            VALUES (?, ?, ?, ?, ?, ?))sql",
          callback, false, rowsChanged, uid, name, hash, type, uid, size);
}
