// Row locks held by a transaction on a database connection of their own, or a table locked whole: a
// program's statement that needs one of the rows (or reads the table) waits on the lock, so a test can
// act (kill the program, say) while that statement is known to run, and then let it go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "test_env.h"
#include "web/orm/db_client.h"

namespace zt::test {

class HeldLocks {
  public:
    HeldLocks(const DbSettings& settings, const std::string& database);
    // Rolls back, or unlocks the table: the waiting statement goes on.
    ~HeldLocks();
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;

    // Shared locks on the rows the SELECT reads (it is run with LOCK IN SHARE MODE): readers pass,
    // writers of those rows wait. Throws what the database reports.
    template <typename... Args>
    void share(const std::string& select, Args&&... args) {
        db_->execSqlSync(select + " LOCK IN SHARE MODE", std::forward<Args>(args)...);
    }

    // The table locked for writing: every other connection's statement on it waits, reads as well.
    // The rows' transaction ends with it (a table lock commits what the connection began).
    void lockTable(const std::string& table);

    // A statement that another connection to this database runs now and whose text begins with the
    // prefix: its connection id and text; nothing while none does. One that must touch a locked row
    // cannot end before release().
    struct Running {
        std::uint64_t connection = 0;
        std::string statement;
    };
    std::optional<Running> running(const std::string& prefix);
    // The same, among the statements whose text also holds `containing` somewhere: where several
    // programs run the same statement, the one about the test's own rows.
    std::optional<Running> running(const std::string& prefix, const std::string& containing);
    // How many statements other connections to this database run now whose text holds `containing`:
    // several requests of a test, each waiting on the lock.
    std::size_t runningCount(const std::string& containing);
    // Whether the connection still runs a statement (it may have lost its client meanwhile).
    bool running(std::uint64_t connection);

    void release();

    // What the database runs, for a failure message.
    std::string describe();

  private:
    web::orm::DbClientPtr db_;  // one connection: the transaction's
    std::string database_;
    std::uint64_t id_ = 0;
    bool open_ = false;
    bool tableLocked_ = false;
};

}  // namespace zt::test
