/*
 * Provides the shared log-in test helpers: options for an installation with a private database, a
 * fast log-in whose packed reply is decoded, and statements that write settings and user rows
 * straight into the installation's database.
 */
#include "app_env.h"

#include <cstdlib>
#include <sstream>

namespace app {

Installation::Options ownDatabase(int runmode, const std::string& login_settings, int db_threads) {
    Installation::Options options;
    options.runmode = runmode;
    options.db_threads = db_threads;
    options.private_database = true;
    options.login_settings = login_settings;
    return options;
}

Json::Value AppSuite::login(const Json::Value& body, HttpAnswer* raw) {
    const HttpAnswer answer = post("/api/v12/app/login/fast", body);
    // The raw answer is copied before decoding, so a caller sees it even when decoding fails.
    if (raw != nullptr) *raw = answer;
    const zt::test::PackedReply reply = zt::test::expectPacked(answer, {.encoding = "", .sized = true});
    if (!reply.decoded) return Json::Value();
    // A decoded reply must end with a newline.
    EXPECT_TRUE(!reply.plain.empty() && reply.plain.back() == '\n') << reply.plain;
    return reply.json;
}

void AppSuite::exec(const std::string& sql) {
    in().db()->execSqlSync(sql);
}

void AppSuite::setString(const std::string& key, const std::string& value) {
    // REPLACE means that setting a key twice overwrites its value.
    exec("REPLACE INTO zelt_config (ini_key, value_string) VALUES (?, ?)", key, value);
}

void AppSuite::setNumber(const std::string& key, long long value) {
    exec("REPLACE INTO zelt_config (ini_key, value_long) VALUES (?, ?)", key,
         static_cast<std::int64_t>(value));
}

void AppSuite::clearSettings() {
    exec("DELETE FROM zelt_config");
}

std::uint32_t AppSuite::addUser(std::uint32_t aver) {
    // A uid no other test uses, with account "u<uid>" and name "user <uid>".
    const std::uint32_t uid = Installation::freshUid();
    exec("INSERT INTO zelt_user (uid, account, name, aver) VALUES (?, ?, ?, ?)", uid,
         "u" + std::to_string(uid), "user " + std::to_string(uid), aver);
    return uid;
}

}  // namespace app
