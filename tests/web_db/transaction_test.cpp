// Transactions of the database client against a real server: one connection held from BEGIN to the
// end, statements in order, rolled back whole on the first failure, one report, and a COMMIT whose
// answer was lost told apart from one that was refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.h"
#include "net.h"
#include "tcp_relay.h"
#include "web/task.h"

using web::orm::DbClientPtr;
using web::orm::Result;
using web::orm::TransactionOutcome;
using web::orm::TransactionPtr;

namespace zt::test {
namespace {

using State = TransactionOutcome::State;

// Waits for the outcome of a transaction and counts how often it was told.
struct Ending {
    std::promise<TransactionOutcome> promise;
    std::future<TransactionOutcome> future = promise.get_future();
    std::atomic<int> calls{0};

    web::orm::TransactionCallback callback() {
        return [this](const TransactionOutcome& o) {
            if (++calls == 1) promise.set_value(o);
        };
    }
    TransactionOutcome get() {
        // Thrown, not waited for: a transaction whose outcome is never told must fail the test.
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the transaction's outcome was not told");
        return future.get();
    }
};

// Waits for one statement's result in a transaction.
struct Step {
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    auto onResult() {
        return [this](const Result& r) { promise.set_value(r); };
    }
    Result get() {
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the statement's result was not given");
        return future.get();
    }
};

int count(const DbClientPtr& db, const std::string& table) {
    return db->execSqlSync("SELECT COUNT(*) AS n FROM " + table)[0]["n"].as<int>();
}

TEST_F(OrmTest, ATransactionHoldsOneConnectionAndCommitsItsStatementsInOrder) {
    auto db = makeClient(2);
    db->execSqlSync("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(8)) ENGINE=InnoDB");
    Ending ending;
    TransactionPtr tx = db->newTransaction(ending.callback());
    Step session, first;
    tx->execSqlAsync("SELECT CONNECTION_ID() AS id", session.onResult());
    tx->execSqlAsync("INSERT INTO t (name) VALUES (?)", first.onResult(), "a");
    const auto held = session.get()[0]["id"].as<unsigned long long>();
    first.get();

    // Open: the other statements of the client go elsewhere and see nothing of it.
    for (int i = 0; i < 8; ++i) {
        const Result r = db->execSqlSync("SELECT CONNECTION_ID() AS id, (SELECT COUNT(*) FROM t) AS n");
        EXPECT_NE(r[0]["id"].as<unsigned long long>(), held);
        EXPECT_EQ(r[0]["n"].as<int>(), 0);
    }
    // A statement that a handler gives, and the commit asked there, still run in order.
    tx->execSqlAsync(
        "INSERT INTO t (name) VALUES (?)",
        [tx](const Result&) {
            tx->execSqlAsync("INSERT INTO t (name) VALUES (?)", {}, "c");
            tx->commit();
        },
        "b");
    const TransactionOutcome end = ending.get();
    EXPECT_EQ(end.state, State::committed);
    EXPECT_FALSE(end.error);
    const Result rows = db->execSqlSync("SELECT name FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["name"].as<std::string>(), "a");
    EXPECT_EQ(rows[1]["name"].as<std::string>(), "b");
    EXPECT_EQ(rows[2]["name"].as<std::string>(), "c");
    tx.reset();
    EXPECT_EQ(ending.calls.load(), 1);
}

// A handler that runs a statement of its own on the transaction's thread, after the held session was
// lost, has the connection opened anew: the rest must not run there, committing one by one.
TEST_F(OrmTest, ATransactionWhoseSessionWasReplacedUnderItRunsNothingMore) {
    auto db = makeClient(1);
    auto admin = makeClient(1);
    db->execSqlSync("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Ending ending;
    TransactionPtr tx = db->newTransaction(ending.callback());
    tx->execSqlAsync("INSERT INTO t VALUES (1)", {});
    tx->execSqlAsync("SELECT CONNECTION_ID() AS id", [&](const Result& r) {
        const auto id = r[0]["id"].as<unsigned long long>();
        admin->execSqlSync("KILL CONNECTION " + std::to_string(id));
        while (admin
                   ->execSqlSync("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ?",
                                 id)[0]["n"]
                   .as<int>() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        db->execSqlSync("SELECT 1");
    });
    tx->execSqlAsync("INSERT INTO t VALUES (2)", {});
    tx->commit();
    const TransactionOutcome end = ending.get();
    EXPECT_EQ(end.state, State::rolledBack);
    EXPECT_TRUE(end.error);
    EXPECT_EQ(count(admin, "t"), 0);
}

// With one connection, a statement given to the client while a transaction is open runs only once
// the transaction has ended.
TEST_F(OrmTest, AStatementOfTheClientWaitsUntilTheOpenTransactionHasEnded) {
    auto db = makeClient(1);
    db->execSqlSync("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    std::atomic<bool> ended{false};
    Ending ending;
    TransactionPtr tx = db->newTransaction([&](const TransactionOutcome& o) {
        ended = true;
        ending.callback()(o);
    });
    Step inserted;
    tx->execSqlAsync("INSERT INTO t VALUES (1)", inserted.onResult());
    inserted.get();

    std::promise<std::pair<bool, int>> seen;
    db->execSqlAsync(
        "SELECT COUNT(*) AS n FROM t",
        [&](const Result& r) {
            seen.set_value({ended.load(), r[0]["n"].as<int>()});
        },
        [&](const web::orm::DbException& e) { seen.set_exception(std::make_exception_ptr(e)); });
    tx->commit();
    EXPECT_EQ(ending.get().state, State::committed);
    const auto [afterEnd, rows] = seen.get_future().get();
    EXPECT_TRUE(afterEnd);
    EXPECT_EQ(rows, 1);
}

// The first failure rolls back what ran before it; what was given after it never runs; the outcome
// is told once; the connection goes back in its usual state (every statement committed alone).
TEST_F(OrmTest, ATransactionIsRolledBackWholeOnItsFirstFailure) {
    auto db = makeClient(1);
    db->execSqlSync("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(4)) ENGINE=InnoDB");
    db->execSqlSync("INSERT INTO t VALUES (1, 'one')");
    auto other = makeClient(1);
    enum class How { statement, handlerThrows, rollback, released };
    const struct {
        const char* name;
        How how;
        const char* failing;  // for How::statement
        bool error;           // the outcome carries the failure
    } cases[] = {
        {"a key that is taken", How::statement, "INSERT INTO t VALUES (1, 'x')", true},
        {"a value longer than its column", How::statement, "INSERT INTO t VALUES (3, 'too long')", true},
        {"not a statement", How::statement, "INSERT INTO", true},
        {"a result handler that throws", How::handlerThrows, nullptr, true},
        {"rolled back when asked", How::rollback, nullptr, false},
        {"released while open", How::released, nullptr, false},
    };
    int n = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        n += 10;
        Ending ending;
        TransactionPtr tx = db->newTransaction(ending.callback());
        std::atomic<int> laterRan{0};
        tx->execSqlAsync("INSERT INTO t VALUES (?, 'a')", {}, n);
        switch (c.how) {
            case How::statement:
                tx->execSqlAsync(c.failing, [&](const Result&) { ++laterRan; });
                break;
            case How::handlerThrows:
                tx->execSqlAsync(
                    "UPDATE t SET name = 'b' WHERE id = ?",
                    [](const Result&) { throw std::runtime_error("no"); }, n);
                break;
            case How::rollback: {
                Step ran;
                tx->execSqlAsync("SELECT 1 AS one", ran.onResult());
                ran.get();
                tx->rollback();
                break;
            }
            case How::released: {
                Step ran;
                tx->execSqlAsync("SELECT 1 AS one", ran.onResult());
                ran.get();
                tx.reset();
                break;
            }
        }
        if (tx) {
            tx->execSqlAsync(
                "INSERT INTO t VALUES (?, 'c')", [&](const Result&) { ++laterRan; }, n + 1);
            tx->commit();
        }
        const TransactionOutcome end = ending.get();
        EXPECT_EQ(end.state, State::rolledBack);
        EXPECT_EQ(end.error.has_value(), c.error);
        if (end.error) {
            EXPECT_FALSE(end.error->mayHaveRun()) << end.error->what();
        }
        EXPECT_EQ(laterRan.load(), 0);
        EXPECT_EQ(other->execSqlSync("SELECT COUNT(*) AS n FROM t WHERE id >= ?", n)[0]["n"].as<int>(), 0);
        // Given to the client after it, a write is stored at once (not inside what was left open).
        db->execSqlSync("INSERT INTO t VALUES (?, 'z')", n + 5);
        EXPECT_EQ(other->execSqlSync("SELECT COUNT(*) AS n FROM t WHERE id = ?", n + 5)[0]["n"].as<int>(), 1);
        tx.reset();
        EXPECT_EQ(ending.calls.load(), 1);
    }
    EXPECT_EQ(count(db, "t"), 1 + static_cast<int>(std::size(cases)));
}

web::Task<std::pair<std::optional<Result>, TransactionOutcome>> twoInserts(TransactionPtr tx, int first,
                                                                           int second) {
    std::optional<Result> r = co_await tx->execCoro("INSERT INTO t VALUES (?)", first);
    if (r) r = co_await tx->execCoro("INSERT INTO t VALUES (?)", second);
    const TransactionOutcome end = co_await tx->commitCoro();
    co_return std::make_pair(std::move(r), end);
}

TEST_F(OrmTest, ATransactionCanBeAwaitedInACoroutine) {
    auto db = makeClient(2);
    db->execSqlSync("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    const auto [stored, committed] = web::syncWait(twoInserts(db->newTransaction(), 1, 2));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->affectedRows(), 1u);
    EXPECT_EQ(committed.state, State::committed);
    EXPECT_EQ(count(db, "t"), 2);

    // The second takes a key that is there: the first is rolled back with it.
    const auto [refused, rolledBack] = web::syncWait(twoInserts(db->newTransaction(), 3, 1));
    EXPECT_FALSE(refused);
    EXPECT_EQ(rolledBack.state, State::rolledBack);
    ASSERT_TRUE(rolledBack.error);
    EXPECT_EQ(rolledBack.error->errorCode(), 1062u) << rolledBack.error->what();
    EXPECT_EQ(count(db, "t"), 2);
}

// Through a relay that cuts the connection: a COMMIT whose answer was lost is unknown until its
// session has left the server, and then its rows tell; any other loss leaves nothing stored, and a
// transaction's connection is never opened anew in the middle of it.
TEST_F(OrmTest, ATransactionWhoseConnectionIsLostTellsWhatTheRowsWillShow) {
    TcpRelay relay(freePort(), static_cast<std::uint16_t>(settings_.port));
    ASSERT_TRUE(relay.listening());
    auto c = config(1, 10);
    c.port = relay.port();
    auto db = web::orm::DbClient::newMysqlClient(c);
    db->execSqlSync("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(40)) ENGINE=InnoDB");
    enum class Cut { none, beforeBegin, afterCommit, afterSecond, betweenStatements };
    const struct {
        const char* name;
        Cut cut;
        State state;
        bool mayHaveRun;
        bool stored;
    } cases[] = {
        {"not cut", Cut::none, State::committed, false, true},
        {"cut while idle before it began", Cut::beforeBegin, State::committed, false, true},
        {"the COMMIT's answer lost", Cut::afterCommit, State::unknown, true, true},
        {"a statement's answer lost", Cut::afterSecond, State::rolledBack, true, false},
        {"cut between two statements", Cut::betweenStatements, State::rolledBack, false, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        n += 10;
        const std::string marker = "second of " + std::to_string(n);
        if (k.cut == Cut::beforeBegin) {
            db->execSqlSync("SELECT 1");
            relay.cut();
            relay.restore();
        }
        if (k.cut == Cut::afterCommit) relay.cutAfterForwarding("COMMIT", false);
        if (k.cut == Cut::afterSecond) relay.cutAfterForwarding(marker, false);
        Ending ending;
        TransactionPtr tx = db->newTransaction(ending.callback());
        Step first;
        tx->execSqlAsync("INSERT INTO t VALUES (?, 'first')", first.onResult(), n);
        first.get();
        if (k.cut == Cut::betweenStatements) {
            relay.cut();
            relay.restore();
        }
        tx->execSqlAsync("INSERT INTO t VALUES (?, ?)", {}, n + 1, marker);
        tx->commit();
        const TransactionOutcome end = ending.get();
        relay.restore();
        if (k.cut == Cut::afterCommit || k.cut == Cut::afterSecond) {
            EXPECT_TRUE(relay.fired());
        }
        EXPECT_EQ(end.state, k.state);
        if (k.state != State::committed) {
            ASSERT_TRUE(end.error);
            EXPECT_EQ(end.error->mayHaveRun(), k.mayHaveRun) << end.error->what();
        }
        // Settled: the session that held it has left the server.
        if (k.state == State::unknown) {
            EXPECT_TRUE(end.settled);
        }
        const int rows = admin_
                             ->execSqlSync("SELECT COUNT(*) AS n FROM " + dbname_ + ".t WHERE id IN (?, ?)",
                                           n, n + 1)[0]["n"]
                             .as<int>();
        EXPECT_EQ(rows, k.stored ? 2 : 0);
        EXPECT_EQ(ending.calls.load(), 1);
    }
}

}  // namespace
}  // namespace zt::test
