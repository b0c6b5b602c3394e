#include "db_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zt::test {

void OrmTest::SetUp() {
    const auto settings = requireDb();
    if (!settings) {
        if (std::getenv("ZT_REQUIRE_DB")) FAIL() << "private database missing";
        GTEST_SKIP() << "no private database (run scripts/test)";
    }
    settings_ = *settings;
    static std::atomic<int> counter{0};
    dbname_ = "zt_test_orm_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    web::orm::DbConfig c = config();
    c.dbname.clear();
    admin_ = web::orm::DbClient::newMysqlClient(c);
    admin_->execSqlSync("CREATE DATABASE " + dbname_ + " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    ready_ = true;
}

void OrmTest::TearDown() {
    if (ready_) admin_->execSqlSync("DROP DATABASE IF EXISTS " + dbname_);
    admin_.reset();
}

web::orm::DbConfig OrmTest::config(std::size_t connections, double timeout) const {
    web::orm::DbConfig c;
    c.name = "test";
    c.host = settings_.host;
    c.port = settings_.port;
    c.dbname = dbname_;
    c.user = settings_.user;
    c.passwd = settings_.password;
    c.characterSet = "utf8mb4";
    c.connectionNumber = connections;
    c.timeout = timeout;
    return c;
}

web::orm::DbClientPtr OrmTest::makeClient(std::size_t connections, double timeout) const {
    return web::orm::DbClient::newMysqlClient(config(connections, timeout));
}

}  // namespace zt::test
