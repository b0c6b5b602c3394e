// One write of several statements, whole or not at all: a connection of the client is held from
// BEGIN to COMMIT and runs only this transaction's statements, in the order they were given. The
// first failure rolls it back, and the transaction reports once how it ended.
//
//   auto tx = client->newTransaction([](const TransactionOutcome& end) { ... });
//   tx->execSqlAsync("INSERT ...", [tx](const Result& r) { tx->execSqlAsync(...); tx->commit(); }, a, b);
//
// or in a coroutine:
//   auto tx = client->newTransaction();
//   const std::optional<Result> r = co_await tx->execCoro("INSERT ...", a, b);
//   if (r) co_await tx->execCoro(...);
//   const TransactionOutcome end = co_await tx->commitCoro();
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/orm/db_exception.h"
#include "web/orm/result.h"
#include "web/orm/sql_param.h"

namespace web::orm {

using ResultCallback = std::function<void(const Result&)>;

struct TransactionOutcome {
    enum class State {
        committed,   // the COMMIT was answered: every statement is stored
        rolledBack,  // nothing of it is stored: a statement failed, or it was rolled back or dropped
        unknown,     // the COMMIT's answer was lost: it may have been stored
    };
    State state = State::rolledBack;
    // What ended it when it did not commit: the failed statement's error, or the lost COMMIT's.
    // Empty after rollback().
    std::optional<DbException> error;
    // With unknown: the lost session has since ended on the server, so that the rows now show
    // whether it was stored. Without it the COMMIT may still be on its way (or the server away).
    bool settled = false;

    bool committed() const noexcept { return state == State::committed; }
};

using TransactionCallback = std::function<void(const TransactionOutcome&)>;

namespace detail {
class TransactionCore;
}

class Transaction {
  public:
    explicit Transaction(std::shared_ptr<detail::TransactionCore> core) noexcept : core_(std::move(core)) {}
    // Rolls back a transaction that was neither committed nor rolled back.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Queues a statement behind those given before. onResult runs on the transaction's connection
    // thread once it has run, before the next one starts, and may give further statements, commit()
    // or rollback(). A failed statement, or an exception from onResult, rolls the transaction back;
    // statements after it do not run and their callbacks are dropped.
    template <typename... Args>
    void execSqlAsync(const std::string& sql, ResultCallback onResult, Args&&... args) {
        enqueue(std::string(sql), params(std::forward<Args>(args)...), std::move(onResult), {});
    }

    // The same for values known only at run time.
    void execSqlListAsync(const std::string& sql, ResultCallback onResult, SqlParams params) {
        enqueue(std::string(sql), std::move(params).take(), std::move(onResult), {});
    }

    // Ends it once the statements given before, and those their handlers give, have run: COMMIT,
    // unless it has failed meanwhile.
    void commit();
    // Ends it without storing anything; statements not yet started do not run.
    void rollback();

    // The coroutine forms: the statement's result, or nothing when it did not run (the transaction
    // failed; commitCoro tells how it ended). The coroutine resumes on the connection thread.
    class ExecAwaiter;
    class CommitAwaiter;
    template <typename... Args>
    ExecAwaiter execCoro(const std::string& sql, Args&&... args);
    ExecAwaiter execListCoro(const std::string& sql, SqlParams params);
    // commit() and then the outcome; after a failure, that failure's outcome.
    CommitAwaiter commitCoro();

  private:
    template <typename... Args>
    static std::vector<detail::SqlParam> params(Args&&... args) {
        std::vector<detail::SqlParam> list;
        list.reserve(sizeof...(Args));
        (list.push_back(detail::makeParam(std::forward<Args>(args))), ...);
        return list;
    }
    // onDropped is called instead of onResult when the statement does not run or fails.
    void enqueue(std::string&& sql, std::vector<detail::SqlParam>&& params, ResultCallback&& onResult,
                 std::function<void()>&& onDropped);
    // Calls back once it has ended; at once when it has.
    void whenEnded(TransactionCallback&& callback);

    std::shared_ptr<detail::TransactionCore> core_;
};

class Transaction::ExecAwaiter {
  public:
    ExecAwaiter(Transaction& tx, std::string sql, std::vector<detail::SqlParam> params)
        : tx_(tx), sql_(std::move(sql)), params_(std::move(params)) {}
    bool await_ready() const noexcept { return false; }
    // The statement may run and resume the coroutine before enqueue returns: nothing of this awaiter
    // is touched after it.
    void await_suspend(std::coroutine_handle<> handle) {
        tx_.enqueue(
            std::move(sql_), std::move(params_),
            [this, handle](const Result& r) {
                result_.emplace(r);
                handle.resume();
            },
            [handle] { handle.resume(); });
    }
    std::optional<Result> await_resume() { return std::move(result_); }

  private:
    Transaction& tx_;
    std::string sql_;
    std::vector<detail::SqlParam> params_;
    std::optional<Result> result_;
};

class Transaction::CommitAwaiter {
  public:
    explicit CommitAwaiter(Transaction& tx) : tx_(tx) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        tx_.commit();
        tx_.whenEnded([this, handle](const TransactionOutcome& end) {
            outcome_ = end;
            handle.resume();
        });
    }
    TransactionOutcome await_resume() { return std::move(outcome_); }

  private:
    Transaction& tx_;
    TransactionOutcome outcome_;
};

template <typename... Args>
Transaction::ExecAwaiter Transaction::execCoro(const std::string& sql, Args&&... args) {
    return ExecAwaiter(*this, sql, params(std::forward<Args>(args)...));
}

inline Transaction::ExecAwaiter Transaction::execListCoro(const std::string& sql, SqlParams params) {
    return ExecAwaiter(*this, sql, std::move(params).take());
}

inline Transaction::CommitAwaiter Transaction::commitCoro() {
    return CommitAwaiter(*this);
}

using TransactionPtr = std::shared_ptr<Transaction>;

}  // namespace web::orm
