// A named client of one MySQL/MariaDB database: a fixed number of connections, each served by a
// thread of its own. Statements carry '?' placeholders whose values are bound by type through
// prepared statements, never written into the SQL text.
//
// Lost connections (a KILL, a server restart, an idle time-out) are opened anew. A statement that
// finds its connection gone while it is being prepared cannot have run, so it is sent once more on
// a fresh connection; one cut off after it was sent is reported as an error and never repeated, once
// the server has ended it (DbException::mayHaveRun).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "web/orm/db_exception.h"
#include "web/orm/result.h"
#include "web/orm/sql_param.h"
#include "web/orm/transaction.h"

namespace web::orm {

struct DbConfig {
    std::string name;
    std::string host = "127.0.0.1";
    unsigned int port = 3306;
    std::string dbname;
    std::string user;
    std::string passwd;
    std::string characterSet = "utf8mb4";
    std::size_t connectionNumber = 1;
    double timeout = 0;  // seconds for connecting, reading and writing; 0 leaves the driver's defaults
};

using ExceptionCallback = std::function<void(const DbException&)>;

class DbClient;
using DbClientPtr = std::shared_ptr<DbClient>;

namespace detail {
class ClientCore;
}

// The stream form, for a number of values known only at run time:
//   auto binder = *client << "... IN (?,?,?)";
//   for (auto id : ids) binder << id;
//   binder >> onResult >> onError;   // sent here
// A binder that was never given an error callback is sent when it is destroyed.
class SqlBinder {
  public:
    SqlBinder(std::shared_ptr<detail::ClientCore> core, std::string sql) noexcept
        : core_(std::move(core)), sql_(std::move(sql)) {}
    SqlBinder(SqlBinder&&) noexcept = default;
    SqlBinder& operator=(SqlBinder&&) = delete;
    SqlBinder(const SqlBinder&) = delete;
    SqlBinder& operator=(const SqlBinder&) = delete;
    ~SqlBinder();

    template <typename T>
    SqlBinder& operator<<(T&& value) {
        params_.push_back(detail::makeParam(std::forward<T>(value)));
        return *this;
    }

    template <typename F>
    requires std::is_invocable_v<F&, const Result&> SqlBinder& operator>>(F&& onResult) {
        onResult_ = std::forward<F>(onResult);
        return *this;
    }

    template <typename F>
    requires(std::is_invocable_v<F&, const DbException&> &&
             !std::is_invocable_v<F&, const Result&>) SqlBinder&
    operator>>(F&& onError) {
        onError_ = std::forward<F>(onError);
        send();
        return *this;
    }

  private:
    void send();

    std::shared_ptr<detail::ClientCore> core_;
    std::string sql_;
    std::vector<detail::SqlParam> params_;
    ResultCallback onResult_;
    ExceptionCallback onError_;
    bool sent_ = false;
};

class DbClient {
  public:
    // Starts the connection threads; each connects at once and again after a lost connection.
    static DbClientPtr newMysqlClient(const DbConfig& config);

    explicit DbClient(const DbConfig& config);
    ~DbClient();
    DbClient(const DbClient&) = delete;
    DbClient& operator=(const DbClient&) = delete;

    // Queues the statement and returns at once. Exactly one of the callbacks is later called, on
    // a connection thread of this client (an empty one is skipped). An exception thrown by
    // onResult is handed to onError.
    template <typename... Args>
    void execSqlAsync(const std::string& sql, ResultCallback onResult, ExceptionCallback onError,
                      Args&&... args) {
        std::vector<detail::SqlParam> params;
        params.reserve(sizeof...(Args));
        (params.push_back(detail::makeParam(std::forward<Args>(args))), ...);
        enqueue(std::string(sql), std::move(params), std::move(onResult), std::move(onError));
    }

    // The same for a statement that must never go on after its failure is reported: once it has run
    // half the time-out it is stopped on the server (KILL QUERY of its session, from a connection of
    // the client's own), and its error comes only once the server has ended it, rolled back. Without
    // a time-out it is waited for.
    template <typename... Args>
    void execSqlAsyncStoppable(const std::string& sql, ResultCallback onResult, ExceptionCallback onError,
                               Args&&... args) {
        std::vector<detail::SqlParam> params;
        params.reserve(sizeof...(Args));
        (params.push_back(detail::makeParam(std::forward<Args>(args))), ...);
        enqueue(std::string(sql), std::move(params), std::move(onResult), std::move(onError), true);
    }

    // Runs the statement and blocks the calling thread until it has run; throws DbException.
    // Meant for threads other than this client's own. Called from one of this client's callbacks
    // it runs at once on that callback's connection, so it cannot wait on itself.
    template <typename... Args>
    Result execSqlSync(const std::string& sql, Args&&... args) {
        std::vector<detail::SqlParam> params;
        params.reserve(sizeof...(Args));
        (params.push_back(detail::makeParam(std::forward<Args>(args))), ...);
        return runSync(std::string(sql), std::move(params));
    }

    // Opens a transaction (see Transaction): BEGIN on the next free connection, which from then on
    // runs only its statements until it has ended. onEnd is called once with how it ended, on that
    // connection's thread; it must not hold the transaction, whose release rolls back one left open.
    // Every statement of an open transaction goes through it: one given to the client meanwhile
    // waits for another connection.
    TransactionPtr newTransaction(TransactionCallback onEnd = {});

    // The stream form (see SqlBinder).
    SqlBinder operator<<(std::string sql) const { return SqlBinder(core_, std::move(sql)); }

    const DbConfig& config() const noexcept;
    std::size_t connectionNumber() const noexcept;

  private:
    void enqueue(std::string&& sql, std::vector<detail::SqlParam>&& params, ResultCallback&& onResult,
                 ExceptionCallback&& onError, bool stoppable = false);
    Result runSync(std::string&& sql, std::vector<detail::SqlParam>&& params);

    std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace web::orm
