// One connection to the server, used by exactly one thread: runs a statement through the
// prepared-statement protocol and collects its rows. Internal to the database client.
#pragma once

#include <mysql.h>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/orm/db_client.h"

namespace web::orm::detail {

struct Outcome {
    std::shared_ptr<ResultData> data;
    std::optional<DbException> error;
    bool stopped = false;           // the session was told to stop it while it ran, or may yet be
    bool retryable = false;         // the connection was lost before the statement could have run
    unsigned long lostSession = 0;  // the server's id of the session lost after sending it
    bool unsupported = false;       // the server cannot prepare the statement: it may run as text
};

// Told when a statement goes to the server and when its answer is in, so that it can be stopped there
// while it runs.
class ExecutionWatch {
  public:
    virtual ~ExecutionWatch() = default;
    virtual void started(unsigned long session) = 0;
    // True when the session was told to stop the statement meanwhile (or may yet be, the stop's answer
    // lost); a stop on its way is waited for.
    virtual bool finished() = 0;
};

struct StmtCloser {
    void operator()(MYSQL_STMT* stmt) const noexcept { mysql_stmt_close(stmt); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;

class MysqlConnection {
  public:
    explicit MysqlConnection(const DbConfig& config) : config_(config) {}
    ~MysqlConnection() { close(); }
    MysqlConnection(const MysqlConnection&) = delete;
    MysqlConnection& operator=(const MysqlConnection&) = delete;

    // Connects when not connected; on failure stores the driver's error.
    bool connect(std::optional<DbException>& error);
    void close() noexcept;
    bool connected() const noexcept { return mysql_ != nullptr; }

    // Runs one statement, connecting first when needed. Parameters are bound in order. A watch
    // learns when it executes; a session that was told to stop a statement is closed after it.
    Outcome run(const std::string& sql, const std::vector<SqlParam>& params, ExecutionWatch* watch = nullptr);

    // Runs one statement of the transaction this connection holds. It is never opened anew nor sent
    // twice: a lost connection took the transaction with it, and the error says so.
    Outcome runHeld(const std::string& sql, const std::vector<SqlParam>& params);
    // The same for a statement without values sent as text (COMMIT, ROLLBACK): one round trip, and
    // its text is on the wire each time.
    Outcome runHeldText(const std::string& sql);

    // Waits, on this connection opened anew, until the server has ended the given session (one this
    // connection lost), and with it every statement sent in it: true once it is gone, false when the
    // server cannot be asked or the time runs out first.
    bool awaitSessionEnd(unsigned long session, double seconds);
    // The server's id of this connection's session, 0 when not connected.
    unsigned long session() const noexcept { return mysql_ != nullptr ? mysql_thread_id(mysql_) : 0; }

  private:
    Outcome runPrepared(const std::string& sql, const std::vector<SqlParam>& params, ExecutionWatch* watch);
    // The statement prepared for sql on this connection, from the cache or prepared now (held by
    // oneShot when it is not kept); null with the outcome set when it cannot be prepared.
    MYSQL_STMT* prepared(const std::string& sql, std::optional<Outcome>& failed, StmtHandle& oneShot);
    void forget(const std::string& sql) noexcept;
    // False when the server has closed the idle connection or sent it an error of its own.
    bool idleAndOpen() const noexcept;
    Outcome runText(const std::string& sql);
    // False, with the error set, when the connection of a transaction is gone.
    bool heldOpen(Outcome& outcome);
    Outcome stmtFailure(MYSQL_STMT* stmt, bool beforeExecution);
    Outcome connectionFailure(bool beforeExecution);
    Outcome failure(unsigned code, const char* message, const char* sqlState, bool beforeExecution);
    void bindParams(const std::vector<SqlParam>& params);
    bool fetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, ResultData& data);

    const DbConfig& config_;
    MYSQL* mysql_ = nullptr;
    bool unreachable_ = false;

    // Statements without rows stay prepared between runs, so such a statement costs the server one
    // round trip; the least recently used one is closed once there are more than the bound.
    struct CachedStatement {
        std::string sql;
        StmtHandle stmt;
    };
    std::list<CachedStatement> statements_;  // most recently used first
    std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> statementIndex_;

    // Bind arrays kept between statements so that a statement allocates only its result.
    std::vector<MYSQL_BIND> paramBinds_;
    std::vector<unsigned long> paramLengths_;
    std::vector<MYSQL_BIND> resultBinds_;
    std::vector<std::string> columnBuffers_;
    std::vector<unsigned long> columnLengths_;
    std::vector<my_bool> columnNulls_;
    std::vector<my_bool> columnErrors_;
};

// True for the errors after which the connection is gone and must be opened anew.
bool isConnectionLost(unsigned errorCode) noexcept;

}  // namespace web::orm::detail
