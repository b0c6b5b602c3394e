// A database account of its own for a program under test, with rights granted table by table, so
// that a test can take some away and give them back while the program runs: rights on a table count
// from the next statement of every connection.
#pragma once

#include <string>
#include <vector>

#include "test_env.h"
#include "web/orm/db_client.h"

namespace zt::test {

class DbAccount {
  public:
    // A new account with every right on each table the database holds now; throws what the
    // database reports.
    DbAccount(const DbSettings& admin, const std::string& database);
    // Drops the account.
    ~DbAccount();
    DbAccount(const DbAccount&) = delete;
    DbAccount& operator=(const DbAccount&) = delete;

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // Every right on a table made later (a group's tables, say).
    void allow(const std::string& table);
    // privileges is a list as GRANT takes it ("UPDATE", "INSERT, UPDATE, DELETE").
    void take(const std::string& privileges, const std::vector<std::string>& tables);
    void give(const std::string& privileges, const std::vector<std::string>& tables);

  private:
    std::string on(const std::string& table) const;

    web::orm::DbClientPtr db_;
    std::string database_;
    std::string user_;
    std::string password_;
};

}  // namespace zt::test
