/*
 * Opens one database connection of its own, starts a transaction on it and keeps its locks until
 * release() or destruction. The running() queries look up other connections' statements in the
 * process list, leaving out this connection by the id read at construction. Locks come from
 * share() or lockTable(), and release() ends whichever was taken.
 */
#include "held_locks.h"

#include "db_config.h"

namespace zt::test {

HeldLocks::HeldLocks(const DbSettings& settings, const std::string& database)
    : db_(web::orm::DbClient::newMysqlClient(dbConfig(settings, "locks", database, 1))), database_(database) {
    // This connection's own id, so the process-list queries skip its own statements.
    id_ = db_->execSqlSync("SELECT CONNECTION_ID() AS id")[0]["id"].as<std::uint64_t>();
    // Locks taken from here on are held until the transaction ends.
    db_->execSqlSync("START TRANSACTION");
    open_ = true;
}

HeldLocks::~HeldLocks() {
    try {
        release();
    } catch (const std::exception&) {
        // The connection is gone, and its transaction with it.
    }
}

std::optional<HeldLocks::Running> HeldLocks::running(const std::string& prefix) {
    // A prefix match on the text: with prefix "UPDATE zelt", a statement "UPDATE zelt_mem_state
    // SET ..." counts. Idle ('Sleep') connections have no statement to match, and only the first
    // row the server returns is used.
    const auto r = db_->execSqlSync(
        "SELECT ID AS id, INFO AS info FROM information_schema.PROCESSLIST "
        "WHERE DB = ? AND ID <> ? AND COMMAND <> 'Sleep' AND LEFT(INFO, CHAR_LENGTH(?)) = ?",
        database_, id_, prefix, prefix);
    if (r.empty()) return std::nullopt;
    return Running{r[0]["id"].as<std::uint64_t>(), r[0]["info"].as<std::string>()};
}

std::optional<HeldLocks::Running> HeldLocks::running(const std::string& prefix,
                                                     const std::string& containing) {
    const auto r = db_->execSqlSync(
        "SELECT ID AS id, INFO AS info FROM information_schema.PROCESSLIST "
        "WHERE DB = ? AND ID <> ? AND COMMAND <> 'Sleep' AND LEFT(INFO, CHAR_LENGTH(?)) = ? AND LOCATE(?, "
        "INFO) > 0",
        database_, id_, prefix, prefix, containing);
    if (r.empty()) return std::nullopt;
    return Running{r[0]["id"].as<std::uint64_t>(), r[0]["info"].as<std::string>()};
}

std::size_t HeldLocks::runningCount(const std::string& containing) {
    return db_
        ->execSqlSync(
            "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST "
            "WHERE DB = ? AND ID <> ? AND COMMAND <> 'Sleep' AND LOCATE(?, INFO) > 0",
            database_, id_, containing)[0]["n"]
        .as<std::size_t>();
}

bool HeldLocks::running(std::uint64_t connection) {
    // A prepared statement runs as Execute, a text one as Query.
    return !db_->execSqlSync(
                   "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = ? AND COMMAND <> 'Sleep'",
                   connection)
                .empty();
}

std::string HeldLocks::describe() {
    std::string text = "held by connection " + std::to_string(id_) + "\n";
    // Every non-idle connection on the server, of any database, this one included.
    for (const auto row :
         db_->execSqlSync("SELECT ID, DB, COMMAND, STATE, INFO FROM information_schema.PROCESSLIST "
                          "WHERE COMMAND <> 'Sleep'"))
        text += row["ID"].as<std::string>() + " " + row["DB"].as<std::string>() + " " +
                row["COMMAND"].as<std::string>() + " " + row["STATE"].as<std::string>() + ": " +
                row["INFO"].as<std::string>() + "\n";
    return text;
}

void HeldLocks::lockTable(const std::string& table) {
    db_->execSqlSync("LOCK TABLES `" + table + "` WRITE");
    tableLocked_ = true;
}

void HeldLocks::release() {
    // Only the first call runs a statement, so release() before the destructor does not end
    // anything twice.
    if (!open_) return;
    open_ = false;
    // After LOCK TABLES the transaction is already committed, so UNLOCK TABLES is what frees the
    // waiting statements.
    db_->execSqlSync(tableLocked_ ? "UNLOCK TABLES" : "ROLLBACK");
}

}  // namespace zt::test
