/*
 * Gives each test its own MySQL database: SetUp creates it through an admin client with no default
 * database, TearDown drops it only once creation finished, and config and makeClient point clients
 * at it.
 */
#include "db_fixture.h"

#include <unistd.h>

#include <atomic>

#include "db_config.h"

namespace zt::test {

void OrmTest::SetUp() {
    const auto settings = requireDb();
    // Without settings, ready_ stays false, so TearDown drops nothing.
    if (!settings) return;
    settings_ = *settings;
    static std::atomic<int> counter{0};
    // Process id plus a process-wide counter keeps names distinct across parallel processes and
    // repeated tests, e.g. zt_test_orm_4242_0.
    dbname_ = "zt_test_orm_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    web::orm::DbConfig c = config();
    // Cleared because the database does not exist yet.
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
    return dbConfig(settings_, "test", dbname_, connections, timeout);
}

web::orm::DbClientPtr OrmTest::makeClient(std::size_t connections, double timeout) const {
    return web::orm::DbClient::newMysqlClient(config(connections, timeout));
}

}  // namespace zt::test
