#include "web/orm/db_client.h"

#include <errmsg.h>
#include <mysql.h>

#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "common/mutex.h"
#include "web/detail/work_count.h"
#include "web/log.h"
#include "web/orm/mysql_connection.h"

namespace web::orm {

namespace detail {

// How long a statement whose answer was lost is waited for on the server when the configuration
// gives no time-out.
constexpr double kDefaultSettleSeconds = 10;

// A stoppable statement is stopped once it has run this share of the read time-out, so that the
// answer to the stop (its rollback done) still comes in before the connection gives up reading.
constexpr double kStopShareOfTimeout = 0.5;

using Clock = std::chrono::steady_clock;

// The statements of one transaction and how it is to end, shared by its handle and the connection
// that holds it.
class TransactionCore {
  public:
    struct Step {
        std::string sql;
        std::vector<SqlParam> params;
        ResultCallback onResult;
        std::function<void()> onDropped;
        web::detail::WorkToken work;
    };
    enum class Ending { open, commit, rollback };

    explicit TransactionCore(TransactionCallback&& onEnd) : work_(web::detail::WorkToken::begin()) {
        if (onEnd) callbacks_.push_back(std::move(onEnd));
    }

    void push(Step&& step) {
        {
            const zt::MutexLock lock(mutex_);
            if (!outcome_ && ending_ != Ending::rollback) {
                step.work = web::detail::WorkToken::begin();
                steps_.push_back(std::move(step));
                wake_.notify_one();
                return;
            }
        }
        drop(step);
    }

    void end(Ending how) {
        const zt::MutexLock lock(mutex_);
        if (ending_ != Ending::open) return;
        ending_ = how;
        wake_.notify_one();
    }

    void whenEnded(TransactionCallback&& callback) {
        std::optional<TransactionOutcome> known;
        {
            const zt::MutexLock lock(mutex_);
            if (!outcome_) {
                callbacks_.push_back(std::move(callback));
                return;
            }
            known = outcome_;
        }
        call(callback, *known);
    }

    // On the holding connection: the next statement to run, or false with the ending once none is
    // left (a rollback leaves those still queued).
    bool next(Step& step, Ending& ending) {
        const zt::MutexLock lock(mutex_);
        for (;;) {
            if (ending_ == Ending::rollback) break;
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
                return true;
            }
            if (ending_ == Ending::commit) break;
            wake_.wait(mutex_);
        }
        ending = ending_;
        return false;
    }

    // Once it has ended on the server: statements still queued are dropped and the outcome told.
    void finish(TransactionOutcome&& outcome) {
        std::deque<Step> dropped;
        std::vector<TransactionCallback> callbacks;
        {
            const zt::MutexLock lock(mutex_);
            outcome_ = outcome;
            dropped.swap(steps_);
            callbacks.swap(callbacks_);
        }
        for (Step& step : dropped) drop(step);
        for (const TransactionCallback& callback : callbacks) call(callback, outcome);
        work_.release();
    }

    static void drop(Step& step) {
        if (!step.onDropped) return;
        try {
            step.onDropped();
        } catch (const std::exception& e) {
            logError(std::string("transaction statement handler threw: ") + e.what());
        } catch (...) {
            logError("transaction statement handler threw");
        }
    }

  private:
    static void call(const TransactionCallback& callback, const TransactionOutcome& outcome) {
        try {
            callback(outcome);
        } catch (const std::exception& e) {
            logError(std::string("transaction handler threw: ") + e.what());
        } catch (...) {
            logError("transaction handler threw");
        }
    }

    zt::Mutex mutex_;
    zt::CondVar wake_;
    std::deque<Step> steps_ GUARDED_BY(mutex_);
    Ending ending_ GUARDED_BY(mutex_) = Ending::open;
    std::optional<TransactionOutcome> outcome_ GUARDED_BY(mutex_);
    std::vector<TransactionCallback> callbacks_ GUARDED_BY(mutex_);
    // Held while it is open: the connection is taken from the others as long as that.
    web::detail::WorkToken work_;
};

struct Statement {
    std::string sql;
    std::vector<SqlParam> params;
    ResultCallback onResult;
    ExceptionCallback onError;
    // Taken when it is queued, held until its callback has returned.
    web::detail::WorkToken work;
    bool stoppable = false;
    // Set for the start of a transaction: the connection that takes it serves the transaction.
    std::shared_ptr<TransactionCore> transaction;
};

// The connection threads and the queue they share: an idle connection takes the next statement,
// so a slow statement never holds up others while a connection is free.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    explicit ClientCore(const DbConfig& config) : config_(config) {
        if (config_.connectionNumber == 0) config_.connectionNumber = 1;
    }

    void start() {
        threads_.reserve(config_.connectionNumber);
        for (std::size_t i = 0; i < config_.connectionNumber; ++i)
            threads_.emplace_back([self = shared_from_this()] { self->serve(); });
    }

    void push(Statement&& statement) {
        statement.work = web::detail::WorkToken::begin();
        // The first statement that a result handler issues continues that handler's work: it runs
        // next on the same connection instead of waiting behind the whole queue once more. Any
        // further ones go to the queue, so that a handler's fan-out still spreads.
        if (currentCore_ == this && followUp_ != nullptr && !followUp_->has_value()) {
            followUp_->emplace(std::move(statement));
            return;
        }
        {
            const zt::MutexLock lock(mutex_);
            queue_.push_back(std::move(statement));
        }
        wake_.notify_one();
    }

    // Statements already queued still run; the threads end once the queue is empty.
    void stop() {
        {
            const zt::MutexLock lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        std::thread stopper;
        {
            const zt::MutexLock lock(stopMutex_);
            stopperEnding_ = true;
            stopper = std::move(stopper_);
        }
        stopWake_.notify_all();
        bool onOwnThread = false;
        for (const auto& t : threads_) onOwnThread = onOwnThread || t.get_id() == std::this_thread::get_id();
        if (stopper.joinable()) {
            if (onOwnThread)
                stopper.detach();
            else
                stopper.join();
        }
        for (auto& t : threads_) {
            // Released from one of its own callbacks: the threads hold the core and finish alone.
            if (onOwnThread)
                t.detach();
            else if (t.joinable())
                t.join();
        }
    }

    // Runs a statement on the calling connection thread (execSqlSync from a callback).
    Outcome runHere(const std::string& sql, const std::vector<SqlParam>& params) {
        return runWithRetry(*current_, sql, params);
    }

    bool isOwnThread() const noexcept { return currentCore_ == this && current_ != nullptr; }

    const DbConfig& config() const noexcept { return config_; }

  private:
    Outcome runWithRetry(MysqlConnection& connection, const std::string& sql,
                         const std::vector<SqlParam>& params, bool stoppable = false) {
        StopWatch watch(*this);
        ExecutionWatch* const watching = stoppable && config_.timeout > 0 ? &watch : nullptr;
        Outcome outcome = connection.run(sql, params, watching);
        // Only a statement that cannot have run is sent again, once, on a fresh connection.
        if (outcome.error && outcome.retryable) outcome = connection.run(sql, params, watching);
        // One whose answer was lost may still run on the server: it is reported once it has ended
        // there, so that the caller's look at the data finds its outcome.
        // A stop sent before the answer was lost proves nothing: a statement in its commit ignores
        // it. Only the server's own answer to the stop says that it was rolled back.
        if (outcome.error && outcome.error->mayHaveRun() && outcome.lostSession != 0 &&
            connection.awaitSessionEnd(outcome.lostSession, settleSeconds()))
            outcome.error = outcome.error->asSettled();
        return outcome;
    }

    // The stop of one statement: armed when it starts, disarmed when its answer is in.
    class StopWatch : public ExecutionWatch {
      public:
        explicit StopWatch(ClientCore& core) : core_(core) {}
        void started(unsigned long session) override { id_ = core_.armStop(session); }
        bool finished() override {
            const bool stopped = id_ != 0 && core_.disarmStop(id_);
            id_ = 0;
            return stopped;
        }

      private:
        ClientCore& core_;
        std::uint64_t id_ = 0;
    };

    // One statement to stop at its deadline.
    struct ArmedStop {
        std::uint64_t id = 0;
        unsigned long session = 0;
        Clock::time_point deadline;
        enum class State { armed, stopping, stopped, failed } state = State::armed;
    };

    std::uint64_t armStop(unsigned long session) {
        const auto bound = std::chrono::duration<double>(config_.timeout * kStopShareOfTimeout);
        std::uint64_t id = 0;
        {
            const zt::MutexLock lock(stopMutex_);
            if (stopperEnding_) return 0;
            if (!stopper_.joinable())
                stopper_ = std::thread([self = shared_from_this()] { self->serveStops(); });
            id = ++lastStop_;
            stops_.push_back(ArmedStop{
                id, session, Clock::now() + std::chrono::duration_cast<Clock::duration>(bound), {}});
        }
        stopWake_.notify_all();
        return id;
    }

    // True when the session was told to stop the statement, or may yet be; a stop on its way is waited for.
    bool disarmStop(std::uint64_t id) {
        const zt::MutexLock lock(stopMutex_);
        for (;;) {
            auto found = stops_.begin();
            while (found != stops_.end() && found->id != id) ++found;
            if (found == stops_.end()) return false;
            if (found->state == ArmedStop::State::stopping) {
                stopWake_.wait(stopMutex_);
                continue;
            }
            const bool stopped = found->state == ArmedStop::State::stopped;
            stops_.erase(found);
            return stopped;
        }
    }

    // The stopper's thread: a KILL QUERY for each armed statement whose deadline passed, sent from a
    // connection of its own.
    void serveStops() {
        mysql_thread_init();
        {
            MysqlConnection connection(config_);
            zt::MutexLock lock(stopMutex_);
            while (!stopperEnding_) {
                auto due = stops_.end();
                for (auto it = stops_.begin(); it != stops_.end(); ++it) {
                    if (it->state != ArmedStop::State::armed) continue;
                    if (due == stops_.end() || it->deadline < due->deadline) due = it;
                }
                if (due == stops_.end()) {
                    stopWake_.wait(stopMutex_);
                    continue;
                }
                if (Clock::now() < due->deadline) {
                    const Clock::time_point deadline = due->deadline;
                    stopWake_.waitUntil(stopMutex_, deadline);
                    continue;
                }
                due->state = ArmedStop::State::stopping;
                const std::uint64_t id = due->id;
                const unsigned long session = due->session;
                lock.unlock();
                // Only digits of the server's own session id enter the text.
                const Outcome killed = connection.run("KILL QUERY " + std::to_string(session), {});
                if (killed.error)
                    logError("cannot stop a statement that runs too long: " +
                             std::string(killed.error->what()));
                lock.lock();
                // The entry stays while it is stopping: disarmStop waits for this.
                // A stop whose answer was lost may still reach the session, later: it counts as
                // sent, so that the session is not kept for a statement it could stop.
                const bool sent = !killed.error || killed.error->mayHaveRun();
                for (ArmedStop& stop : stops_) {
                    if (stop.id == id)
                        stop.state = sent ? ArmedStop::State::stopped : ArmedStop::State::failed;
                }
                stopWake_.notify_all();
            }
        }
        mysql_thread_end();
    }

    double settleSeconds() const noexcept {
        return config_.timeout > 0 ? config_.timeout : kDefaultSettleSeconds;
    }

    // Holds the connection for one transaction, from BEGIN to its end, and reports how it ended.
    void serveTransaction(MysqlConnection& connection, TransactionCore& tx) {
        TransactionOutcome end;
        // Nothing of it has run before BEGIN, which is sent again on a fresh connection like any
        // statement that cannot have run.
        Outcome begun = runWithRetry(connection, "BEGIN", {});
        if (begun.error) {
            end.error = std::move(begun.error);
            tx.finish(std::move(end));
            return;
        }
        // A handler that ran a statement of its own on this thread may have had the connection
        // opened anew: what follows would then commit statement by statement outside the transaction.
        const unsigned long session = connection.session();
        const auto lost = [&] {
            if (connection.session() == session) return false;
            end.error.emplace("the connection of the transaction was lost", CR_SERVER_GONE_ERROR);
            return true;
        };
        TransactionCore::Step failed;
        for (;;) {
            TransactionCore::Step step;
            TransactionCore::Ending ending = TransactionCore::Ending::rollback;
            if (!tx.next(step, ending)) {
                if (lost()) break;
                if (ending == TransactionCore::Ending::commit)
                    end = commitHeld(connection);
                else
                    rollbackHeld(connection);
                break;
            }
            if (lost()) {
                failed = std::move(step);
                break;
            }
            Outcome outcome = connection.runHeld(step.sql, step.params);
            if (outcome.error) {
                end.error = settledError(connection, outcome);
                rollbackHeld(connection);
                failed = std::move(step);
                break;
            }
            std::optional<DbException> thrown;
            try {
                if (step.onResult) step.onResult(Result(std::move(outcome.data)));
            } catch (const std::exception& e) {
                thrown.emplace(e.what());
            } catch (...) {
                thrown.emplace("unknown exception in a result handler");
            }
            if (thrown) {
                end.error = std::move(thrown);
                rollbackHeld(connection);
                break;
            }
        }
        tx.finish(std::move(end));
        TransactionCore::drop(failed);
    }

    TransactionOutcome commitHeld(MysqlConnection& connection) {
        TransactionOutcome end;
        Outcome committed = connection.runHeldText("COMMIT");
        if (!committed.error) {
            end.state = TransactionOutcome::State::committed;
            return end;
        }
        if (committed.error->mayHaveRun()) {
            // As a lost statement: once the session has left the server, the rows tell.
            end.state = TransactionOutcome::State::unknown;
            end.error = settledError(connection, committed);
            end.settled = end.error->settled();
            return end;
        }
        end.error = std::move(committed.error);
        rollbackHeld(connection);
        return end;
    }

    // A connection whose ROLLBACK failed is closed, so that the server ends what it still holds
    // and no later statement runs inside it.
    static void rollbackHeld(MysqlConnection& connection) {
        if (!connection.connected()) return;
        if (connection.runHeldText("ROLLBACK").error) connection.close();
    }

    // The error of a failed statement; one whose answer was lost, once its session has ended.
    DbException settledError(MysqlConnection& connection, const Outcome& outcome) {
        const DbException& error = *outcome.error;
        if (error.mayHaveRun() && outcome.lostSession != 0 &&
            connection.awaitSessionEnd(outcome.lostSession, settleSeconds()))
            return error.asSettled();
        return error;
    }

    static void deliver(Statement& statement, Outcome& outcome) {
        if (outcome.error) {
            if (statement.onError) callErrorHandler(statement.onError, *outcome.error);
            return;
        }
        if (!statement.onResult) return;
        try {
            statement.onResult(Result(std::move(outcome.data)));
        } catch (const std::exception& e) {
            if (statement.onError)
                callErrorHandler(statement.onError, DbException(e.what()));
            else
                logError(std::string("database result handler threw: ") + e.what());
        } catch (...) {
            if (statement.onError)
                callErrorHandler(statement.onError, DbException("unknown exception in a result handler"));
            else
                logError("database result handler threw");
        }
    }

    static void callErrorHandler(const ExceptionCallback& onError, const DbException& error) {
        try {
            onError(error);
        } catch (const std::exception& e) {
            logError(std::string("database error handler threw: ") + e.what());
        } catch (...) {
            logError("database error handler threw");
        }
    }

    void serve() {
        mysql_thread_init();
        {
            MysqlConnection connection(config_);
            std::optional<DbException> ignored;
            connection.connect(ignored);  // early, so that the first statement finds it open
            std::optional<Statement> followUp;
            currentCore_ = this;
            current_ = &connection;
            for (;;) {
                Statement statement;
                if (followUp) {
                    statement = std::move(*followUp);
                    followUp.reset();
                } else {
                    const zt::MutexLock lock(mutex_);
                    while (!stopping_ && queue_.empty()) wake_.wait(mutex_);
                    if (queue_.empty()) break;
                    statement = std::move(queue_.front());
                    queue_.pop_front();
                }
                if (statement.transaction) {
                    serveTransaction(connection, *statement.transaction);
                    continue;
                }
                Outcome outcome =
                    runWithRetry(connection, statement.sql, statement.params, statement.stoppable);
                followUp_ = &followUp;
                deliver(statement, outcome);
                followUp_ = nullptr;
            }
            currentCore_ = nullptr;
            current_ = nullptr;
        }
        mysql_thread_end();
    }

    DbConfig config_;
    zt::Mutex mutex_;
    zt::CondVar wake_;
    std::deque<Statement> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;

    // Stoppable statements running now, and the thread that stops them (started with the first).
    zt::Mutex stopMutex_;
    zt::CondVar stopWake_;
    std::list<ArmedStop> stops_ GUARDED_BY(stopMutex_);
    std::uint64_t lastStop_ GUARDED_BY(stopMutex_) = 0;
    bool stopperEnding_ GUARDED_BY(stopMutex_) = false;
    std::thread stopper_ GUARDED_BY(stopMutex_);

    static thread_local ClientCore* currentCore_;
    static thread_local MysqlConnection* current_;
    // While a result handler runs: where the first statement it issues waits for this connection.
    static thread_local std::optional<Statement>* followUp_;
};

thread_local ClientCore* ClientCore::currentCore_ = nullptr;
thread_local MysqlConnection* ClientCore::current_ = nullptr;
thread_local std::optional<Statement>* ClientCore::followUp_ = nullptr;

}  // namespace detail

SqlBinder::~SqlBinder() {
    if (!sent_ && core_ && !sql_.empty()) send();
}

void SqlBinder::send() {
    if (sent_) return;
    sent_ = true;
    core_->push(detail::Statement{
        std::move(sql_), std::move(params_), std::move(onResult_), std::move(onError_), {}, false, {}});
}

Transaction::~Transaction() {
    core_->end(detail::TransactionCore::Ending::rollback);
}

void Transaction::commit() {
    core_->end(detail::TransactionCore::Ending::commit);
}

void Transaction::rollback() {
    core_->end(detail::TransactionCore::Ending::rollback);
}

void Transaction::enqueue(std::string&& sql, std::vector<detail::SqlParam>&& params,
                          ResultCallback&& onResult, std::function<void()>&& onDropped) {
    core_->push(detail::TransactionCore::Step{
        std::move(sql), std::move(params), std::move(onResult), std::move(onDropped), {}});
}

void Transaction::whenEnded(TransactionCallback&& callback) {
    core_->whenEnded(std::move(callback));
}

TransactionPtr DbClient::newTransaction(TransactionCallback onEnd) {
    auto tx = std::make_shared<detail::TransactionCore>(std::move(onEnd));
    core_->push(detail::Statement{{}, {}, {}, {}, {}, false, tx});
    return std::make_shared<Transaction>(std::move(tx));
}

DbClientPtr DbClient::newMysqlClient(const DbConfig& config) {
    return std::make_shared<DbClient>(config);
}

DbClient::DbClient(const DbConfig& config) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mysql_library_init(0, nullptr, nullptr); });
    core_ = std::make_shared<detail::ClientCore>(config);
    core_->start();
}

DbClient::~DbClient() {
    core_->stop();
}

const DbConfig& DbClient::config() const noexcept {
    return core_->config();
}

std::size_t DbClient::connectionNumber() const noexcept {
    return core_->config().connectionNumber;
}

void DbClient::enqueue(std::string&& sql, std::vector<detail::SqlParam>&& params, ResultCallback&& onResult,
                       ExceptionCallback&& onError, bool stoppable) {
    core_->push(detail::Statement{
        std::move(sql), std::move(params), std::move(onResult), std::move(onError), {}, stoppable, {}});
}

Result DbClient::runSync(std::string&& sql, std::vector<detail::SqlParam>&& params) {
    if (core_->isOwnThread()) {
        detail::Outcome outcome = core_->runHere(sql, params);
        if (outcome.error) throw *outcome.error;
        return Result(std::move(outcome.data));
    }
    // A plain mutex hand-off rather than std::promise: the waiting thread takes the outcome
    // under the same lock that the connection thread stored it with.
    struct Waiter {
        zt::Mutex mutex;
        zt::CondVar ready;
        bool done GUARDED_BY(mutex) = false;
        std::optional<Result> result GUARDED_BY(mutex);
        std::optional<DbException> error GUARDED_BY(mutex);

        void finish(const Result& r) {
            {
                const zt::MutexLock lock(mutex);
                result = r;
                done = true;
            }
            ready.notify_one();
        }
        void finish(const DbException& e) {
            {
                const zt::MutexLock lock(mutex);
                error = e;
                done = true;
            }
            ready.notify_one();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    core_->push(detail::Statement{std::move(sql),
                                  std::move(params),
                                  [waiter](const Result& r) { waiter->finish(r); },
                                  [waiter](const DbException& e) { waiter->finish(e); },
                                  {},
                                  false,
                                  {}});
    const zt::MutexLock lock(waiter->mutex);
    while (!waiter->done) waiter->ready.wait(waiter->mutex);
    if (waiter->error) throw DbException(*waiter->error);
    return std::move(*waiter->result);
}

}  // namespace web::orm
