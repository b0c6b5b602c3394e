/*
 * Builds one set of database clients per test suite and shares it with every test through a
 * function-local static. SetUpTestSuite creates an empty database of this process through an admin
 * client. It then opens a client on the schema database and one on the empty database, registers
 * both with the application under process-tagged names, and makes a temporary directory for
 * generated configurations. SetUp turns missing settings into a skip or failure, and
 * TearDownTestSuite drops the empty database and resets everything.
 */
#include "db_env.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "db_config.h"
#include "temp_dir.h"
#include "unique_ids.h"
#include "web/app.h"

namespace zt::dbtest {

namespace {

struct Shared {
    test::DbSettings settings;
    web::orm::DbClientPtr good;
    web::orm::DbClientPtr broken;
    web::orm::DbClientPtr admin;
    std::string emptyDb;
    std::unique_ptr<test::TempDir> dir;
};

Shared& shared() {
    static Shared s;
    return s;
}

// The process id keeps names apart between test processes running side by side: with pid 4242,
// goodName() is zt_dbtest_good_4242.
std::string processTag() {
    return std::to_string(::getpid());
}

}  // namespace

std::string DbTest::goodName() {
    return "zt_dbtest_good_" + processTag();
}
std::string DbTest::brokenName() {
    return "zt_dbtest_broken_" + processTag();
}
std::string DbTest::missingName() {
    return "zt_dbtest_missing_" + processTag();
}

void DbTest::SetUpTestSuite() {
    const auto settings = test::dbSettings();
    // Without settings nothing is created and good stays null, which SetUp turns into a skip or
    // failure.
    if (!settings) return;
    Shared& s = shared();
    s.settings = *settings;
    s.admin = web::orm::DbClient::newMysqlClient(test::dbConfig(s.settings, "admin", ""));
    s.emptyDb = "zt_dbtest_empty_" + processTag();
    // Created before the client that names it as its database; IF NOT EXISTS accepts one left by
    // an earlier process with the same id.
    s.admin->execSqlSync("CREATE DATABASE IF NOT EXISTS " + s.emptyDb + " CHARACTER SET utf8mb4");
    s.good = web::orm::DbClient::newMysqlClient(test::dbConfig(s.settings, goodName(), "zeltra_office", 2));
    s.broken = web::orm::DbClient::newMysqlClient(test::dbConfig(s.settings, brokenName(), s.emptyDb));
    web::app().addDbClient(goodName(), s.good);
    web::app().addDbClient(brokenName(), s.broken);
    s.dir = std::make_unique<test::TempDir>("zt_dbtest");
}

void DbTest::TearDownTestSuite() {
    Shared& s = shared();
    // Only the empty database is dropped; assigning a fresh Shared releases the clients and the
    // temporary directory.
    if (s.admin) s.admin->execSqlSync("DROP DATABASE IF EXISTS " + s.emptyDb);
    s = Shared{};
}

void DbTest::SetUp() {
    if (!shared().good) test::skipOrFail("no private database (run scripts/test)");
}

std::string DbTest::configFor(const std::string& clientName) {
    const std::string path = *shared().dir / (clientName + ".json");
    // Written once per name within the suite; later calls return the same file.
    if (!std::filesystem::exists(path))
        shared().dir->write(clientName + ".json",
                            R"({"db_clients": [{"name": ")" + clientName + R"(", "rdbms": "mysql"}]})");
    return path;
}

std::uint32_t DbTest::freshId() {
    return test::uniqueId();
}

std::string DbTest::freshText(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The atomic counter keeps calls from any thread distinct: freshText("grp") in process 4242
    // gives grp_4242_1, then grp_4242_2.
    return prefix + "_" + processTag() + "_" + std::to_string(++counter);
}

web::orm::Result DbTest::sql(const std::string& statement) {
    return shared().good->execSqlSync(statement);
}

web::orm::DbClientPtr DbTest::client() {
    return shared().good;
}

void DbTest::drainBroken() {
    shared().broken->execSqlSync("SELECT 1");
}

std::uint32_t DbTest::insertUser(const std::string& account) {
    const auto r = sqlArgs("INSERT INTO zelt_user (account, name) VALUES (?, ?)", account, account);
    return static_cast<std::uint32_t>(r.insertId());
}

std::uint32_t DbTest::insertGroup(const std::string& name, int banFriend) {
    const auto r = sqlArgs("INSERT INTO zelt_group (name, ban_friend) VALUES (?, ?)", name, banFriend);
    return static_cast<std::uint32_t>(r.insertId());
}

DbTest::OwnDatabase::OwnDatabase(const std::string& prefix, const std::string& table)
    : name_(freshText(prefix)) {
    sql("CREATE DATABASE " + name_);
    // LIKE copies the schema table's columns and indexes but none of its rows.
    sql("CREATE TABLE " + name_ + "." + table + " LIKE zeltra_office." + table);
    auto cfg = DbTest::client()->config();  // the schema database's settings as the model
    cfg.name = name_;
    cfg.dbname = name_;
    // One connection, and registered under name_ so that configFor(name_) binds a store to this
    // database.
    cfg.connectionNumber = 1;
    client_ = web::orm::DbClient::newMysqlClient(cfg);
    web::app().addDbClient(name_, client_);
}

DbTest::OwnDatabase::~OwnDatabase() {
    // A destructor must not throw, so a failed drop is reported as a test failure instead.
    try {
        sql("DROP DATABASE " + name_);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot drop " << name_ << ": " << e.what();
    }
}

}  // namespace zt::dbtest
