// Accounts and profiles, new-user provisioning, device tokens and file boxes.
#include "ztlogin/src/mysql_login.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "ztlogin/src/fun_common.h"
#include "ztlogin/src/mysql_db_util.h"

using mysql_util::exec;
using mysql_util::execBlocking;
using mysql_util::execBlockingMapped;
using mysql_util::report;
using web::orm::DbException;
using web::orm::Result;

Tmysql_login* g_mysql_login = nullptr;

namespace {

const std::string kUserTable = "zelt_user";
// The server's error number for a row whose unique key is taken.
constexpr unsigned kDuplicateKeyError = 1062;

// Lower-case hexadecimal MD5 of the text; empty when the digest cannot be computed.
std::string md5Hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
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
        object[result.columnName(c)] = field.isNull() ? Json::Value() : Json::Value(field.as<std::string>());
    }
    return object;
}

bool changed(const Result& r) {
    return r.affectedRows() != 0;
}

}  // namespace

std::uint32_t Tmysql_login::RegisterUserAccount(const std::string& account, const std::string& name,
                                                const std::string& password, const std::string& shows,
                                                bool* account_taken) {
    if (account_taken != nullptr) *account_taken = false;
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
    if (uid < 0 && account_taken != nullptr) *account_taken = true;
    return uid > 0 ? static_cast<std::uint32_t>(uid) : 0;
}

std::uint32_t Tmysql_login::UserAccountIsExist(const std::string& account) {
    return lookupAccount(account).value_or(0);
}

std::optional<std::uint32_t> Tmysql_login::lookupAccount(const std::string& account) {
    return execBlocking<std::optional<std::uint32_t>>(
        getDbClient(), "SELECT uid FROM " + kUserTable + " WHERE account = ?", std::nullopt,
        [](const Result& r) { return r.size() == 1 ? r[0]["uid"].as<std::uint32_t>() : 0u; }, account);
}

void Tmysql_login::getUserFullData(std::uint32_t uid, JsonCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, Json::Value());
    exec(
        client,
        "SELECT account, name, sex, job, birth, mobile, extnum, area, email, webs, shows FROM " + kUserTable +
            " WHERE uid = ?",
        [callback](const Result& r) {
            if (r.empty()) return report(callback, Json::Value());
            const auto row = r[0];
            Json::Value profile(Json::objectValue);
            for (const char* key : {"account", "name"}) profile[key] = row[key].as<std::string>();
            profile["sex"] = row["sex"].as<std::uint32_t>();
            for (const char* key : {"job", "birth", "mobile", "extnum", "area", "email", "webs", "shows"})
                profile[key] = row[key].as<std::string>();
            report(callback, profile);
        },
        [callback](const DbException&) { report(callback, Json::Value()); }, uid);
}

void Tmysql_login::getPcInfo(std::uint32_t uid, TextCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, std::string());
    exec(
        client, "SELECT pcinfo FROM " + kUserTable + " WHERE uid = ?",
        [callback](const Result& r) {
            report(callback, r.empty() ? std::string() : r[0]["pcinfo"].as<std::string>());
        },
        [callback](const DbException&) { report(callback, std::string()); }, uid);
}

void Tmysql_login::userUpdateName(std::uint32_t uid, const std::string& name, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "UPDATE " + kUserTable + " SET `name` = ? WHERE uid = ?",
        [callback](const Result& r) { report(callback, changed(r)); },
        [callback](const DbException&) { report(callback, false); }, name, uid);
}

void Tmysql_login::userUpdateShow(std::uint32_t uid, const std::string& shows, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "UPDATE " + kUserTable + " SET `shows` = ? WHERE uid = ?",
        [callback](const Result& r) { report(callback, changed(r)); },
        [callback](const DbException&) { report(callback, false); }, shows, uid);
}

bool Tmysql_login::UpdateUserAvatarVersion(std::int32_t uid) {
    return execBlocking<bool>(getDbClient(), "UPDATE " + kUserTable + " SET aver = aver + 1 WHERE uid = ?",
                              false, changed, uid);
}

void Tmysql_login::loadUserLoginInfo(const std::string& account, JsonCallback callback,
                                     ErrorCallback onError) {
    const auto client = getDbClient();
    if (!client) return report(onError, mysql_util::noClientText());
    exec(
        client, "SELECT uid, password, salt, aver FROM " + kUserTable + " WHERE account = ?",
        [callback](const Result& r) {
            if (r.size() != 1) return report(callback, Json::Value());
            const auto row = r[0];
            Json::Value info(Json::objectValue);
            for (const char* key : {"uid", "password", "salt", "aver"})
                info[key] = row[key].as<std::string>();
            report(callback, info);
        },
        [onError](const DbException& e) { report(onError, mysql_util::errorText(e)); }, account);
}

void Tmysql_login::getUserById(const std::string& uid, JsonCallback callback, ErrorCallback onError) {
    const auto client = getDbClient();
    if (!client) return report(onError, mysql_util::noClientText());
    exec(
        client, "SELECT * FROM " + kUserTable + " WHERE uid = ?",
        [callback](const Result& r) { report(callback, r.empty() ? Json::Value() : wholeRow(r, 0)); },
        [onError](const DbException& e) { report(onError, mysql_util::errorText(e)); }, uid);
}

void Tmysql_login::getAllUsers(JsonCallback callback, ErrorCallback onError) {
    const auto client = getDbClient();
    if (!client) return report(onError, mysql_util::noClientText());
    exec(
        client, "SELECT * FROM " + kUserTable,
        [callback](const Result& r) {
            Json::Value all(Json::objectValue);
            all["total"] = static_cast<Json::Int>(r.size());
            Json::Value users(Json::arrayValue);
            for (std::size_t i = 0; i < r.size(); ++i) users.append(wholeRow(r, i));
            all["users"] = std::move(users);
            report(callback, all);
        },
        [onError](const DbException& e) { report(onError, mysql_util::errorText(e)); });
}

bool Tmysql_login::saveUserLimit(std::uint32_t uid, const std::vector<int>& limits) {
    static constexpr std::array<const char*, 25> kColumns = {
        "login_login", "login_fromnat",   "login_fromapp", "login_hide",   "login_multiple",
        "edit_name",   "edit_show",       "edit_info",     "edit_pswd",    "edit_avatar",
        "send_msg",    "send_file",       "send_photo",    "send_flash",   "send_call",
        "send_p2p",    "group_new",       "group_msg",     "group_file",   "pub_bd_dept",
        "pub_bd_all",  "view_hide_login", "view_net_addr", "view_purview", "linux_pc_only"};
    if (limits.size() < kColumns.size()) return false;
    assert(!mysql_util::inDbCallback() && "blocking database call on a database thread");
    const auto client = getDbClient();
    if (!client) return false;

    std::string update = "UPDATE zelt_limit SET ";
    std::string insert = "INSERT INTO zelt_limit (uid";
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        update += std::string(i == 0 ? "" : ", ") + kColumns[i] + " = ?";
        insert += std::string(", ") + kColumns[i];
    }
    update += " WHERE uid = ?";
    insert += ") VALUES " + mysql_util::placeholderList(kColumns.size() + 1);

    const std::vector<int> values(limits.begin(), limits.begin() + kColumns.size());
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    auto failed = [promise](const DbException&) { promise->set_value(false); };
    auto written = [promise](const Result& r) { promise->set_value(changed(r)); };
    exec(
        client, "SELECT 1 FROM zelt_limit WHERE uid = ?",
        [client, uid, values, update, insert, failed, written](const Result& r) {
            // The values are many, so the write goes through the stream form.
            if (!r.empty()) {
                auto binder = *client << update;
                for (const int v : values) binder << v;
                binder << uid;
                binder >> mysql_util::onResult(written) >> mysql_util::onError(failed);
            } else {
                auto binder = *client << insert;
                binder << uid;
                for (const int v : values) binder << v;
                binder >> mysql_util::onResult(written) >> mysql_util::onError(failed);
            }
        },
        failed, uid);
    try {
        return future.get();
    } catch (const std::exception&) {
        return false;
    }
}

std::uint32_t Tmysql_login::getMaxUserOrder() {
    const auto client = getDbClient();
    if (!client) return 0;
    try {
        const Result r = client->execSqlSync("SELECT MAX(`order`) AS maxid FROM `zelt_deptuser`");
        if (r.empty() || r[0]["maxid"].isNull()) return 0;
        return r[0]["maxid"].as<std::uint32_t>();
    } catch (const std::exception&) {
        return 0;
    }
}

namespace {

// Sends one insert whose future carries the insert id, or -1 when nothing was inserted or it failed.
template <typename... Args>
std::future<long> insertWithFuture(const mysql_util::DbClientPtr& client, const std::string& sql,
                                   Args&&... args) {
    if (!client) return mysql_util::readyFuture(-1L);
    auto promise = std::make_shared<std::promise<long>>();
    auto future = promise->get_future();
    exec(
        client, sql,
        [promise](const Result& r) {
            promise->set_value(r.affectedRows() != 0 && r.insertId() != 0 ? static_cast<long>(r.insertId())
                                                                          : -1L);
        },
        [promise](const DbException&) { promise->set_value(-1L); }, std::forward<Args>(args)...);
    return future;
}

}  // namespace

std::future<long> Tmysql_login::AddUserToDeptuserTable(std::uint32_t uid, std::uint32_t did,
                                                       std::uint32_t order) {
    return insertWithFuture(getDbClient(), "INSERT INTO `zelt_deptuser` (uid, did, `order`) VALUES (?, ?, ?)",
                            uid, did, order);
}

bool Tmysql_login::incrementValueLong(const std::string& key, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) {
        report(callback, false);
        return true;
    }
    exec(
        client,
        "INSERT INTO `zelt_config` (ini_key, value_long) VALUES (?, 1) ON DUPLICATE KEY UPDATE value_long = "
        "value_long + 1",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); }, key);
    return true;
}

std::future<long> Tmysql_login::add_friend_node(std::uint32_t a, std::uint32_t b) {
    return insertWithFuture(getDbClient(),
                            "INSERT IGNORE INTO `zelt_friend` (ouid, uid) VALUES (?, ?), (?, ?)", a, b, b, a);
}

void Tmysql_login::UpdateToken(std::uint32_t uid, const std::string& devtoken, std::uint32_t devtype,
                               BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "REPLACE INTO zelt_device (uid, devtoken, devtype) VALUES (?, ?, ?)",
        [callback](const Result& r) { report(callback, r.affectedRows() == 1 || r.affectedRows() == 2); },
        [callback](const DbException&) { report(callback, false); }, uid, devtoken, devtype);
}

void Tmysql_login::DeleteAppDevice(std::uint32_t uid, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client, "DELETE FROM zelt_device WHERE uid = ?",
        [callback](const Result&) { report(callback, true); },
        [callback](const DbException&) { report(callback, false); }, uid);
}

void Tmysql_login::addFileToSendRecvBox(std::uint32_t send_uid, std::uint32_t recv_uid,
                                        const std::string& name, const std::string& hash, std::uint64_t size,
                                        BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client,
        "INSERT INTO `zelt_cloud_user_file` (`uid`, `name`, `hash`, `type`, `user`, `size`) VALUES (?, ?, ?, "
        "?, ?, "
        "?),(?, ?, ?, ?, ?, ?)",
        [callback](const Result& r) { report(callback, r.affectedRows() == 2); },
        [callback](const DbException&) { report(callback, false); }, send_uid, name, hash, DISK_FILE_SEND_BOX,
        recv_uid, size, recv_uid, name, hash, DISK_FILE_RECV_BOX, send_uid, size);
}

void Tmysql_login::addFileToFileBox(std::uint32_t uid, const std::string& name, const std::string& hash,
                                    std::int32_t type, std::uint64_t size, BoolCallback callback) {
    const auto client = getDbClient();
    if (!client) return report(callback, false);
    exec(
        client,
        "INSERT INTO `zelt_cloud_user_file` (`uid`, `name`, `hash`, `type`, `user`, `size`) VALUES (?, ?, ?, "
        "?, ?, ?)",
        [callback](const Result& r) { report(callback, changed(r)); },
        [callback](const DbException&) { report(callback, false); }, uid, name, hash, type, uid, size);
}
