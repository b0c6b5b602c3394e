/*
 * Creates a MySQL user of its own for a test and grants it every privilege on each table the
 * database holds. A test can then revoke and grant rights again, table by table. The user is
 * dropped on destruction. Every statement runs synchronously through one admin client with a
 * single connection.
 */
#include "db_account.h"

#include <unistd.h>

#include <atomic>

#include "db_config.h"

namespace zt::test {

namespace {
// The counter keeps account names apart within one process, and the pid keeps them apart across
// processes.
std::atomic<int> g_accounts{0};
}

DbAccount::DbAccount(const DbSettings& admin, const std::string& database)
    : db_(web::orm::DbClient::newMysqlClient(dbConfig(admin, "account", database, 1))),
      database_(database),
      user_("zt_acct_" + std::to_string(::getpid()) + "_" + std::to_string(++g_accounts)),
      password_("pw" + std::to_string(::getpid())) {
    // The programs reach the private database over TCP from the loopback address.
    db_->execSqlSync("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    // The user is dropped first so that CREATE succeeds even when a user of that name is left
    // over.
    db_->execSqlSync("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY '" + password_ + "'");
    // Tables created after this point need their own allow() call.
    for (const auto row : db_->execSqlSync(
             "SELECT TABLE_NAME AS name FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", database))
        allow(row["name"].as<std::string>());
}

DbAccount::~DbAccount() {
    try {
        db_->execSqlSync("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    } catch (const std::exception&) {
        // The database is gone; so is the account.
    }
}

std::string DbAccount::on(const std::string& table) const {
    return " ON `" + database_ + "`.`" + table + "` ";
}

void DbAccount::allow(const std::string& table) {
    db_->execSqlSync("GRANT ALL PRIVILEGES" + on(table) + "TO '" + user_ + "'@'127.0.0.1'");
}

void DbAccount::take(const std::string& privileges, const std::vector<std::string>& tables) {
    for (const std::string& table : tables)
        db_->execSqlSync("REVOKE " + privileges + on(table) + "FROM '" + user_ + "'@'127.0.0.1'");
}

void DbAccount::give(const std::string& privileges, const std::vector<std::string>& tables) {
    for (const std::string& table : tables)
        db_->execSqlSync("GRANT " + privileges + on(table) + "TO '" + user_ + "'@'127.0.0.1'");
}

}  // namespace zt::test
