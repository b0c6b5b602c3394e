// The database client against a real server: binding by type, reading back, counts, the stream
// form, errors, lost connections and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db_fixture.h"
#include "held_locks.h"
#include "net.h"
#include "tcp_relay.h"
#include "wait.h"

using web::orm::DbClientPtr;
using web::orm::DbException;
using web::orm::Result;

namespace zt::test {
namespace {

// Waits for the single outcome of an asynchronous statement.
struct Outcome {
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    std::atomic<int> calls{0};

    auto onResult() {
        return [this](const Result& r) {
            ++calls;
            promise.set_value(r);
        };
    }
    auto onError() {
        return [this](const DbException& e) {
            ++calls;
            promise.set_exception(std::make_exception_ptr(e));
        };
    }
    Result get() { return future.get(); }
};

TEST_F(OrmTest, IntegersAreBoundAndReadBackExactly) {
    auto db = makeClient();
    db->execSqlSync(
        "CREATE TABLE nums (id INT PRIMARY KEY, u32 INT UNSIGNED, i64 BIGINT, u64 BIGINT UNSIGNED, i32 INT)");
    struct Case {
        int id;
        std::uint32_t u32;
        std::int64_t i64;
        std::uint64_t u64;
        std::int32_t i32;
    };
    const std::vector<Case> cases = {
        {1, 3000000000u, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
         -1},
        {2, 4294967295u, std::numeric_limits<std::int64_t>::min(), 9007199254740993ull, 2147483647},
        {3, 2147483648u, -9007199254740993ll, 18446744073709551000ull,
         std::numeric_limits<std::int32_t>::min()},
        {4, 0u, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Result r =
            db->execSqlSync("INSERT INTO nums VALUES (?, ?, ?, ?, ?)", c.id, c.u32, c.i64, c.u64, c.i32);
        EXPECT_EQ(r.affectedRows(), 1u);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Bound in the condition too: a u32 above 2^31 must match, not wrap to a negative number.
        const Result r =
            db->execSqlSync("SELECT * FROM nums WHERE u32 = ? AND u64 = ? AND i64 = ?", c.u32, c.u64, c.i64);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]["id"].as<int>(), c.id);
        EXPECT_EQ(r[0]["u32"].as<std::uint32_t>(), c.u32);
        EXPECT_EQ(r[0]["i64"].as<std::int64_t>(), c.i64);
        EXPECT_EQ(r[0]["u64"].as<std::uint64_t>(), c.u64);
        EXPECT_EQ(r[0]["i32"].as<std::int32_t>(), c.i32);
        EXPECT_EQ(r[0]["u64"].as<std::string>(), std::to_string(c.u64));
    }
    // A value past 2^31 - 1 read into a 32-bit int keeps its low 32 bits.
    const Result big = db->execSqlSync("SELECT u32 FROM nums WHERE id = 1");
    EXPECT_EQ(big[0]["u32"].as<std::int32_t>(), static_cast<std::int32_t>(3000000000u));
    EXPECT_EQ(big[0]["u32"].as<std::uint64_t>(), 3000000000u);
}

TEST_F(OrmTest, OtherScalarTypesBind) {
    auto db = makeClient();
    enum class Kind : std::uint8_t { Group = 1 };
    const Result r =
        db->execSqlSync("SELECT ? AS b, ? AS f, ? AS e, ? AS neg, ? AS sv, ? AS lit", true, 2.5, Kind::Group,
                        static_cast<std::int8_t>(-7), std::string_view("view"), "literal");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]["b"].as<bool>());
    EXPECT_DOUBLE_EQ(r[0]["f"].as<double>(), 2.5);
    EXPECT_EQ(r[0]["e"].as<int>(), 1);
    EXPECT_EQ(r[0]["neg"].as<int>(), -7);
    EXPECT_EQ(r[0]["sv"].as<std::string>(), "view");
    EXPECT_EQ(r[0]["LIT"].as<std::string>(), "literal");  // column names match in any case
    EXPECT_EQ(r[0][0].name(), "b");
    EXPECT_THROW((void)r[0]["missing"], std::out_of_range);
    EXPECT_THROW((void)r[1], std::out_of_range);
}

TEST_F(OrmTest, DatesAndDecimalsReadAsTheServerWritesThem) {
    auto db = makeClient();
    db->execSqlSync(
        "CREATE TABLE stamps (id INT PRIMARY KEY, at DATETIME, at3 DATETIME(3), d DATE, m DECIMAL(10,2))");
    db->execSqlSync("INSERT INTO stamps VALUES (1, ?, ?, ?, ?)", "2024-01-02 03:04:05",
                    "2024-01-02 03:04:05.120", "2024-02-29", "12.5");
    const Result r = db->execSqlSync("SELECT at, at3, d, m FROM stamps");
    EXPECT_EQ(r[0]["at"].as<std::string>(), "2024-01-02 03:04:05");
    EXPECT_EQ(r[0]["at3"].as<std::string>(), "2024-01-02 03:04:05.120");
    EXPECT_EQ(r[0]["d"].as<std::string>(), "2024-02-29");
    EXPECT_EQ(r[0]["m"].as<std::string>(), "12.50");
    EXPECT_DOUBLE_EQ(r[0]["m"].as<double>(), 12.5);
}

TEST_F(OrmTest, StatementsThatCannotBePreparedRunAsText) {
    auto db = makeClient();
    db->execSqlSync("PREPARE twice FROM 'SELECT 21 * 2 AS answer'");
    const Result r = db->execSqlSync("EXECUTE twice");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["answer"].as<int>(), 42);
    // With values to bind there is no text fallback: they are never written into the statement.
    EXPECT_THROW(db->execSqlSync("EXECUTE twice USING ?", 1), DbException);
}

TEST_F(OrmTest, TextsRoundTripUnchanged) {
    auto db = makeClient();
    db->execSqlSync(
        "CREATE TABLE texts (id INT PRIMARY KEY, t MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, "
        "v VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, b LONGBLOB)");
    const std::vector<std::string> texts = {
        "it's",
        "say \"hi\"",
        "back\\slash \\' \\\\",
        "emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87",
        "'); DROP TABLE texts; --",
        "",
        "?",
        std::string(70000, 'x') + "\xF0\x9F\x98\x80",
        "line\nbreak\ttab\r",
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        const std::string v = t.substr(0, 60);
        db->execSqlSync("INSERT INTO texts VALUES (?, ?, ?, ?)", static_cast<int>(i), t, v,
                        std::string("nul\0byte", 8) + t);
    }
    // One statement, rows of very different lengths: every value must come back whole.
    const Result all = db->execSqlSync("SELECT id, t, v, b FROM texts ORDER BY id");
    ASSERT_EQ(all.size(), texts.size());
    std::size_t i = 0;
    for (const auto& row : all) {
        SCOPED_TRACE(i);
        EXPECT_EQ(row["id"].as<std::size_t>(), i);
        EXPECT_EQ(row["t"].as<std::string>(), texts[i]);
        EXPECT_EQ(row["v"].as<std::string>(), texts[i].substr(0, 60));
        EXPECT_EQ(row["b"].as<std::string>(), std::string("nul\0byte", 8) + texts[i]);
        EXPECT_FALSE(row["t"].isNull());
        ++i;
    }
    // Bound as a value, the text matches itself and nothing else.
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const Result r = db->execSqlSync("SELECT id FROM texts WHERE t = ?", texts[k]);
        ASSERT_EQ(r.size(), 1u) << k;
        EXPECT_EQ(r[0]["id"].as<std::size_t>(), k);
    }
    EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n FROM texts")[0]["n"].as<std::size_t>(), texts.size());
}

TEST_F(OrmTest, NullReadsAsZeroAndEmpty) {
    auto db = makeClient();
    db->execSqlSync("CREATE TABLE maybe (id INT PRIMARY KEY, n BIGINT NULL, s TEXT NULL, f DOUBLE NULL)");
    db->execSqlSync("INSERT INTO maybe VALUES (1, ?, ?, ?)", nullptr, std::optional<std::string>(),
                    std::optional<double>());
    db->execSqlSync("INSERT INTO maybe VALUES (2, ?, ?, ?)", std::optional<long>(0), std::string(), 0.0);
    const Result r = db->execSqlSync("SELECT n, s, f FROM maybe ORDER BY id");
    ASSERT_EQ(r.size(), 2u);
    for (const char* column : {"n", "s", "f"}) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(r[0][column].isNull());
        EXPECT_EQ(r[0][column].as<int>(), 0);
        EXPECT_EQ(r[0][column].as<std::uint64_t>(), 0u);
        EXPECT_EQ(r[0][column].as<std::string>(), "");
        EXPECT_FALSE(r[0][column].as<bool>());
        EXPECT_FALSE(r[1][column].isNull());
    }
    EXPECT_EQ(r[1]["n"].as<int>(), 0);
    EXPECT_EQ(r[1]["s"].as<std::string>(), "");
}

TEST_F(OrmTest, AffectedRowsCountChangedRowsAndInsertIdIsReported) {
    auto db = makeClient();
    db->execSqlSync("CREATE TABLE items (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, v INT NOT NULL)");
    Result r = db->execSqlSync("INSERT INTO items (v) VALUES (?)", 5);
    EXPECT_EQ(r.affectedRows(), 1u);
    EXPECT_EQ(r.insertId(), 1u);
    r = db->execSqlSync("INSERT INTO items (v) VALUES (?), (?)", 6, 7);
    EXPECT_EQ(r.affectedRows(), 2u);
    EXPECT_EQ(r.insertId(), 2u);  // the first id of a multi-row insert, as the server reports it
    db->execSqlSync("INSERT INTO items (id, v) VALUES (?, ?)", 3000000000u, 8);
    r = db->execSqlSync("INSERT INTO items (v) VALUES (?)", 9);
    EXPECT_EQ(r.insertId(), 3000000001u);

    struct Case {
        const char* sql;
        int value;
        unsigned long long affected;
    };
    const Case cases[] = {
        {"UPDATE items SET v = ? WHERE id = 1", 5, 0},            // matched, but nothing changed
        {"UPDATE items SET v = ? WHERE id = 1", 50, 1},           // changed
        {"UPDATE items SET v = ? WHERE id = 424242", 1, 0},       // no row matched
        {"UPDATE items SET v = v + ? WHERE id IN (2, 3)", 1, 2},  // two changed
        {"DELETE FROM items WHERE v = ?", 9, 1},
        {"REPLACE INTO items (id, v) VALUES (1, ?)", 51, 2},  // delete and insert count two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(db->execSqlSync(c.sql, c.value).affectedRows(), c.affected);
    }
    const Result rows = db->execSqlSync("SELECT v FROM items ORDER BY id");
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_TRUE(db->execSqlSync("SELECT v FROM items WHERE id = 0").empty());
}

TEST_F(OrmTest, StreamFormBindsAListOfValues) {
    auto db = makeClient(2);
    db->execSqlSync("CREATE TABLE msgs (mid BIGINT UNSIGNED PRIMARY KEY, uid INT UNSIGNED, status INT)");
    for (std::uint64_t mid = 1; mid <= 10; ++mid)
        db->execSqlSync("INSERT INTO msgs VALUES (?, ?, 0)", (1ull << 40) + mid, 3000000000u + (mid % 2));

    const std::vector<std::uint64_t> mids = {(1ull << 40) + 2, (1ull << 40) + 4, (1ull << 40) + 7,
                                             (1ull << 40) + 99};
    std::string sql = "UPDATE msgs SET status = status | ? WHERE uid = ? AND mid IN (";
    for (std::size_t i = 0; i < mids.size(); ++i) sql += i ? ",?" : "?";
    sql += ") AND (status & ?) = 0";

    Outcome update;
    {
        auto binder = *db << sql;
        binder << 0x20 << 3000000001u;
        for (const auto mid : mids) binder << mid;
        binder << 0x20;
        binder >> update.onResult() >> update.onError();
    }
    EXPECT_EQ(update.get().affectedRows(), 1u);  // of the listed mids, only 7 belongs to uid 3000000001
    EXPECT_EQ(update.calls.load(), 1);

    // The one-expression form, with the callbacks given inline.
    Outcome select;
    *db << "SELECT mid, status FROM msgs WHERE status <> ? OR mid IN (?, ?) ORDER BY mid" << 0 << mids[0]
        << mids[1] >>
        select.onResult() >> select.onError();
    const Result r = select.get();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["mid"].as<std::uint64_t>(), mids[0]);
    EXPECT_EQ(r[2]["mid"].as<std::uint64_t>(), mids[2]);
    EXPECT_EQ(r[2]["status"].as<int>(), 0x20);

    // A binder given no error callback is sent when it goes out of scope.
    Outcome plain;
    { *db << "SELECT ? AS x" << 41 >> plain.onResult(); }
    EXPECT_EQ(plain.get()[0]["x"].as<int>(), 41);
}

TEST_F(OrmTest, ErrorsCarryTheDriversMessage) {
    auto db = makeClient();
    try {
        db->execSqlSync("SELECT * FROM no_such_table WHERE id = ?", 1);
        FAIL() << "no exception";
    } catch (const DbException& e) {
        EXPECT_EQ(std::string(e.base().what()), "Table '" + dbname_ + ".no_such_table' doesn't exist");
        EXPECT_STREQ(e.what(), e.base().what());
        EXPECT_EQ(e.errorCode(), 1146u);
        EXPECT_EQ(e.sqlState(), "42S02");
    }
    EXPECT_THROW(db->execSqlSync("SELEC 1"), DbException);

    // The asynchronous form: the error callback once, the result callback never.
    db->execSqlSync("CREATE TABLE once (id INT PRIMARY KEY)");
    db->execSqlSync("INSERT INTO once VALUES (?)", 1);
    Outcome dup;
    db->execSqlAsync("INSERT INTO once VALUES (?)", dup.onResult(), dup.onError(), 1);
    try {
        dup.get();
        FAIL() << "duplicate key accepted";
    } catch (const DbException& e) {
        EXPECT_EQ(std::string(e.base().what()), "Duplicate entry '1' for key 'PRIMARY'");
        EXPECT_EQ(e.errorCode(), 1062u);
    }
    EXPECT_EQ(dup.calls.load(), 1);

    // Values that do not match the placeholders are refused before anything runs.
    EXPECT_THROW(db->execSqlSync("INSERT INTO once VALUES (?)"), DbException);
    EXPECT_THROW(db->execSqlSync("INSERT INTO once VALUES (?)", 2, 3), DbException);
    EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n FROM once")[0]["n"].as<int>(), 1);
    // The connection is still good after all of these.
    EXPECT_EQ(db->execSqlSync("SELECT 7 AS x")[0]["x"].as<int>(), 7);
}

TEST_F(OrmTest, ResultHandlerExceptionGoesToTheErrorHandler) {
    auto db = makeClient();
    Outcome o;
    std::atomic<int> results{0};
    db->execSqlAsync(
        "SELECT 1 AS x",
        [&results](const Result& r) {
            ++results;
            (void)r[0]["no_such_column"];
        },
        o.onError());
    EXPECT_THROW(o.get(), DbException);
    EXPECT_EQ(results.load(), 1);
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(db->execSqlSync("SELECT 2 AS x")[0]["x"].as<int>(), 2);
}

TEST_F(OrmTest, ConnectionSettingsAreApplied) {
    auto db = makeClient(1, 1);
    const Result r = db->execSqlSync(
        "SELECT @@character_set_client AS c, @@character_set_connection AS n, @@character_set_results AS r, "
        "@@net_read_timeout AS rt");
    EXPECT_EQ(r[0]["c"].as<std::string>(), "utf8mb4");
    EXPECT_EQ(r[0]["n"].as<std::string>(), "utf8mb4");
    EXPECT_EQ(r[0]["r"].as<std::string>(), "utf8mb4");
    // The read time-out ends a statement that runs longer than the configured second.
    try {
        db->execSqlSync("SELECT SLEEP(4)");
        FAIL() << "the read time-out did not apply";
    } catch (const DbException& e) {
        EXPECT_NE(e.errorCode(), 0u) << e.what();
    }
    EXPECT_EQ(db->execSqlSync("SELECT 3 AS x")[0]["x"].as<int>(), 3);
}

unsigned long long connectionId(const DbClientPtr& db) {
    return db->execSqlSync("SELECT CONNECTION_ID() AS id")[0]["id"].as<unsigned long long>();
}

TEST_F(OrmTest, RecoversAfterTheServerKillsAnIdleConnection) {
    auto db = makeClient();
    db->execSqlSync("CREATE TABLE hits (id INT AUTO_INCREMENT PRIMARY KEY)");
    // Once new to the connection, once kept prepared on it from an earlier run.
    for (const int earlier : {0, 1}) {
        SCOPED_TRACE(earlier);
        if (earlier != 0) db->execSqlSync("INSERT INTO hits VALUES ()");
        const int rows = db->execSqlSync("SELECT COUNT(*) AS n FROM hits")[0]["n"].as<int>();
        const auto before = connectionId(db);
        admin_->execSqlSync("KILL ?", before);
        // The next statement finds the connection gone before it could run, so it runs once on a
        // new one.
        Result r = db->execSqlSync("INSERT INTO hits VALUES ()");
        EXPECT_EQ(r.affectedRows(), 1u);
        EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n FROM hits")[0]["n"].as<int>(), rows + 1);
        EXPECT_NE(connectionId(db), before);
    }
}

TEST_F(OrmTest, StatementsKeptPreparedFollowTheirTables) {
    auto db = makeClient();
    db->execSqlSync("CREATE TABLE kept (id INT PRIMARY KEY, v INT NOT NULL)");
    const char* write = "INSERT INTO kept (id, v) VALUES (?, ?)";
    db->execSqlSync(write, 1, 10);
    const char* read = "SELECT * FROM kept WHERE id = ?";
    EXPECT_EQ(db->execSqlSync(read, 1)[0]["v"].as<int>(), 10);
    db->execSqlSync("ALTER TABLE kept ADD COLUMN w INT NOT NULL DEFAULT 7");
    EXPECT_EQ(db->execSqlSync(write, 2, 20).affectedRows(), 1u);
    Result r = db->execSqlSync(read, 2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["v"].as<int>(), 20);
    EXPECT_EQ(r[0]["w"].as<int>(), 7);

    // More distinct statements than one connection keeps prepared: each still runs, and so does
    // the first one again.
    for (int i = 0; i < 80; ++i)
        EXPECT_EQ(
            db->execSqlSync("UPDATE kept SET v = ? WHERE id = " + std::to_string(1000 + i), 5).affectedRows(),
            0u);
    EXPECT_EQ(db->execSqlSync(write, 3, 30).affectedRows(), 1u);
    EXPECT_EQ(db->execSqlSync(read, 3)[0]["v"].as<int>(), 30);

    db->execSqlSync("DROP TABLE kept");
    db->execSqlSync("CREATE TABLE kept (id INT PRIMARY KEY, v VARCHAR(10) NOT NULL)");
    db->execSqlSync(write, 1, std::string("ten"));
    r = db->execSqlSync(read, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["v"].as<std::string>(), "ten");
}

TEST_F(OrmTest, StatementCutByAKillIsReportedNotRepeated) {
    auto db = makeClient();
    const auto id = connectionId(db);
    Outcome o;
    db->execSqlAsync("SELECT SLEEP(30) AS s", o.onResult(), o.onError());
    // Wait until the server is inside the sleep (past the prepare), then kill the connection under it.
    for (int i = 0; i < 200; ++i) {
        const Result p = admin_->execSqlSync(
            "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ? AND STATE = 'User sleep'",
            id);
        if (p[0]["n"].as<int>() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    admin_->execSqlSync("KILL ?", id);
    // Had it been sent again, it would sleep and then succeed; it must fail instead.
    try {
        o.get();
        FAIL() << "a statement cut by the lost connection was reported as a success";
    } catch (const DbException& e) {
        EXPECT_NE(e.errorCode(), 0u) << e.what();
        EXPECT_FALSE(std::string(e.base().what()).empty());
        // Sent and cut off: it may have run, and the server has ended it since.
        EXPECT_TRUE(e.mayHaveRun()) << e.what();
        EXPECT_TRUE(e.settled()) << e.what();
    }
    EXPECT_EQ(o.calls.load(), 1);
    EXPECT_EQ(db->execSqlSync("SELECT 5 AS x")[0]["x"].as<int>(), 5);
    EXPECT_NE(connectionId(db), id);
}

// Errors after which a statement cannot have run say so: the server refused it, or it was never sent.
TEST_F(OrmTest, ErrorsOfStatementsThatCannotHaveRunSaySo) {
    auto db = makeClient();
    db->execSqlSync("CREATE TABLE once (id INT PRIMARY KEY)");
    db->execSqlSync("INSERT INTO once VALUES (1)");
    auto c = config();
    c.port = 1;  // nothing listens there
    c.timeout = 2;
    auto away = web::orm::DbClient::newMysqlClient(c);
    const struct {
        const char* name;
        DbClientPtr client;
        const char* sql;
    } cases[] = {{"refused by the server", db, "INSERT INTO once VALUES (1)"},
                 {"not a statement", db, "SELEC 1"},
                 {"server unreachable", away, "INSERT INTO once VALUES (2)"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        try {
            k.client->execSqlSync(k.sql);
            FAIL() << "no exception";
        } catch (const DbException& e) {
            EXPECT_FALSE(e.mayHaveRun()) << e.what();
        }
    }
}

// A stoppable statement held past half the time-out is stopped on the server and reported once it
// has ended there, rolled back; one that ends in time is not stopped.
TEST_F(OrmTest, AStoppableStatementHeldPastHalfTheTimeOutIsStoppedAndRolledBack) {
    auto db = makeClient(1, 2);
    db->execSqlSync("CREATE TABLE held (id INT PRIMARY KEY) ENGINE=InnoDB");
    db->execSqlSync("INSERT INTO held VALUES (1), (2), (3)");
    {
        HeldLocks locks(settings_, dbname_);
        locks.share("SELECT id FROM held WHERE id = 2");
        Outcome o;
        db->execSqlAsyncStoppable("DELETE FROM held", o.onResult(), o.onError());
        ASSERT_EQ(o.future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << locks.describe();
        try {
            o.get();
            FAIL() << "a delete held on a lock was reported as done";
        } catch (const DbException& e) {
            EXPECT_FALSE(e.mayHaveRun()) << e.what();
            // Interrupted by the stop at half the time-out, not cut off by the time-out itself.
            EXPECT_EQ(e.errorCode(), 1317u) << e.what();
        }
        EXPECT_FALSE(locks.running("DELETE")) << locks.describe();
    }
    EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n FROM held")[0]["n"].as<int>(), 3);

    Outcome free;
    db->execSqlAsyncStoppable("DELETE FROM held WHERE id = ?", free.onResult(), free.onError(), 1);
    EXPECT_EQ(free.get().affectedRows(), 1u);
    EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n FROM held")[0]["n"].as<int>(), 2);
}

// A client that reaches the server through a relay the test steers.
DbClientPtr relayedClient(const web::orm::DbConfig& base, const TcpRelay& relay) {
    web::orm::DbConfig c = base;
    c.port = relay.port();
    return web::orm::DbClient::newMysqlClient(c);
}

// A statement whose answer was lost counts as settled only once its session has left the server:
// one still waiting there on a lock past the settle time, or one that reaches the server only after
// its session was seen idle, may commit later, so what the data shows meanwhile is no answer.
TEST_F(OrmTest, ALostStatementIsNotSettledWhileItsSessionIsOnTheServer) {
    TcpRelay relay(freePort(), static_cast<std::uint16_t>(settings_.port));
    ASSERT_TRUE(relay.listening());
    // The settle time is the time-out: short, as the test waits it out.
    auto db = relayedClient(config(1, 2), relay);
    db->execSqlSync(
        "CREATE TABLE posted (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64) NOT NULL) ENGINE=InnoDB");
    const char* insert = "INSERT INTO posted (v) VALUES (?)";
    // Prepared now and kept, so that only its execution, which carries the value, meets the cut.
    db->execSqlSync(insert, std::string("before"));
    const struct {
        const char* name;
        bool locked;  // held behind a row lock on the server; else held in the relay
    } cases[] = {{"held behind a lock past the settle time", true},
                 {"reaching the server after its session was seen idle", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value = std::string("lost ") + c.name;
        HeldLocks locks(settings_, dbname_);
        if (c.locked) {
            // The gap after the last row: a new row waits there. A table lock would not do, as a
            // wait on it ends once the server sees the connection gone.
            locks.share("SELECT id FROM posted WHERE id > 0");
            relay.cutAfterForwarding(value, false);
        } else {
            relay.holdForwarding(value, true);
        }
        Outcome o;
        db->execSqlAsync(insert, o.onResult(), o.onError(), value);
        ASSERT_EQ(o.future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << locks.describe();
        try {
            o.get();
            FAIL() << "a statement whose answer was lost was reported as done";
        } catch (const DbException& e) {
            EXPECT_TRUE(e.mayHaveRun()) << e.what();
            EXPECT_FALSE(e.settled()) << e.what();
        }
        if (c.locked) {
            EXPECT_TRUE(relay.fired());
            EXPECT_TRUE(locks.running("INSERT")) << locks.describe();
            locks.release();
        } else {
            ASSERT_TRUE(relay.holding(10));
            relay.passHeld();
        }
        // It commits after all: an answer of "not there" given meanwhile would have been wrong.
        EXPECT_TRUE(waitUntil(
            [&] {
                return admin_
                           ->execSqlSync("SELECT COUNT(*) AS n FROM " + dbname_ + ".posted WHERE v = ?",
                                         value)[0]["n"]
                           .as<int>() == 1;
            },
            30))
            << locks.describe();
    }
}

// A stop that reaches the session only after its statement has ended there stops nothing of it,
// and one whose answer was lost may reach it later still: the connection is not kept after either,
// so the stop cannot fall on the next statement, even one that is running when it lands.
TEST_F(OrmTest, AStopThatComesAfterItsStatementEndedLeavesTheNextOneAlone) {
    TcpRelay relay(freePort(), static_cast<std::uint16_t>(settings_.port));
    ASSERT_TRUE(relay.listening());
    makeClient()->execSqlSync("CREATE TABLE held (id INT PRIMARY KEY) ENGINE=InnoDB");
    makeClient()->execSqlSync("INSERT INTO held VALUES (1), (2), (3), (4)");
    const char* remove = "DELETE FROM held WHERE id = ?";
    const struct {
        const char* name;
        bool answerLost;  // the stop lands only after the stopper gave up waiting for its answer
        int stopped;      // the row of the stoppable statement
        int next;         // the row of the statement after it
    } cases[] = {{"answered after the statement ended", false, 1, 2},
                 {"answer lost, landing during the next statement", true, 3, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopped at 2 s; the stopper waits 4 s for the answer to its stop. A client of each case's
        // own, so that its stop is prepared anew, in a write the relay can tell.
        auto db = relayedClient(config(1, 4), relay);
        Outcome first;
        {
            HeldLocks locks(settings_, dbname_);
            locks.share("SELECT id FROM held WHERE id = ?", c.stopped);
            // The stop is prepared, then run: its run is held, and so is its answer with it.
            relay.holdForwarding("KILL QUERY", false, c.answerLost ? 1 : 0);
            db->execSqlAsyncStoppable(remove, first.onResult(), first.onError(), c.stopped);
            // The deadline passed and the stop is on its way, held before the server.
            ASSERT_TRUE(relay.holding(30)) << locks.describe();
            const auto deleting = locks.running("DELETE");
            ASSERT_TRUE(deleting) << locks.describe();
            locks.release();
            ASSERT_TRUE(waitUntil([&] { return !locks.running(deleting->connection); }, 30))
                << locks.describe();
        }
        if (!c.answerLost) relay.passHeld();
        EXPECT_EQ(first.get().affectedRows(), 1u);

        Outcome next;
        {
            HeldLocks locks(settings_, dbname_);
            locks.share("SELECT id FROM held WHERE id = ?", c.next);
            db->execSqlAsync(remove, next.onResult(), next.onError(), c.next);
            if (c.answerLost) {
                ASSERT_TRUE(waitUntil([&] { return locks.running("DELETE").has_value(); }, 30))
                    << locks.describe();
                const std::string stopper = "%:" + std::to_string(relay.heldPort());
                relay.passHeld();
                // The stop has been run once its session is gone.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        return admin_
                                   ->execSqlSync(
                                       "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE HOST "
                                       "LIKE ?",
                                       stopper)[0]["n"]
                                   .as<int>() == 0;
                    },
                    30))
                    << locks.describe();
            }
        }
        try {
            EXPECT_EQ(next.get().affectedRows(), 1u);
        } catch (const DbException& e) {
            ADD_FAILURE() << "the statement after a stopped one failed: " << e.what();
        }
    }
}

TEST_F(OrmTest, UnreachableServerReportsAnErrorEveryTime) {
    auto c = config();
    c.port = 1;  // nothing listens there
    c.timeout = 2;
    auto db = web::orm::DbClient::newMysqlClient(c);
    for (int i = 0; i < 2; ++i) {
        try {
            db->execSqlSync("SELECT 1");
            FAIL() << "no exception";
        } catch (const DbException& e) {
            EXPECT_TRUE(e.errorCode() == 2002u || e.errorCode() == 2003u) << e.errorCode() << " " << e.what();
            EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
        }
    }
}

TEST_F(OrmTest, CallbacksRunOnTheConnectionThreadsAndEachOnce) {
    constexpr std::size_t kConnections = 4;
    constexpr int kStatements = 400;
    auto db = makeClient(kConnections);
    db->execSqlSync("CREATE TABLE load_rows (id INT PRIMARY KEY, v INT)");
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    std::promise<void> all;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < kStatements; ++i) {
        db->execSqlAsync(
            "INSERT INTO load_rows VALUES (?, ?)",
            [&, caller](const Result& r) {
                EXPECT_EQ(r.affectedRows(), 1u);
                EXPECT_NE(std::this_thread::get_id(), caller);
                {
                    const std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                if (++done == kStatements) all.set_value();
            },
            [&](const DbException& e) {
                ADD_FAILURE() << e.what();
                if (++done == kStatements) all.set_value();
            },
            i, i * 2);
    }
    all.get_future().get();
    EXPECT_EQ(db->execSqlSync("SELECT COUNT(*) AS n, SUM(v) AS s FROM load_rows")[0]["s"].as<long>(),
              static_cast<long>(kStatements) * (kStatements - 1));
    EXPECT_LE(threads.size(), kConnections);
    EXPECT_GE(threads.size(), 1u);
    // All connections are really open at once.
    const Result ids =
        admin_->execSqlSync("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ?", dbname_);
    EXPECT_EQ(ids[0]["n"].as<std::size_t>(), kConnections);
}

TEST_F(OrmTest, SyncCallFromACallbackRunsOnThatConnection) {
    auto db = makeClient(1);
    Outcome o;
    db->execSqlAsync(
        "SELECT 1 AS x",
        [&o, db](const Result&) {
            try {
                o.promise.set_value(db->execSqlSync("SELECT ? AS y", 9));
            } catch (...) {
                o.promise.set_exception(std::current_exception());
            }
        },
        o.onError());
    EXPECT_EQ(o.get()[0]["y"].as<int>(), 9);
}

TEST_F(OrmTest, AHandlersFirstStatementRunsNextOnItsConnection) {
    // One connection: a handler's first statement goes ahead of one queued before it, its second
    // one behind.
    auto db = makeClient(1);
    std::mutex mutex;
    std::vector<std::string> order;
    const auto ran = [&](std::string name) {
        return [&, name](const Result&) {
            const std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    std::promise<void> last;
    db->execSqlAsync("SELECT SLEEP(0.2)",
                     [&, db](const Result& r) {
                         ran("slow")(r);
                         db->execSqlAsync("SELECT 1", ran("first of handler"), {});
                         db->execSqlAsync("SELECT 2",
                                          [&](const Result& r2) {
                                              ran("second of handler")(r2);
                                              last.set_value();
                                          },
                                          {});
                     },
                     {});
    db->execSqlAsync("SELECT 3", ran("queued"), {});
    last.get_future().get();
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "first of handler", "queued", "second of handler"}));

    // Several connections: the follow-up runs on the handler's own one.
    auto many = makeClient(4);
    std::promise<std::pair<unsigned long long, unsigned long long>> ids;
    for (int i = 0; i < 20; ++i) many->execSqlAsync("SELECT SLEEP(0.01)", {}, {});
    many->execSqlAsync("SELECT CONNECTION_ID() AS id",
                       [&, many](const Result& r) {
                           const auto first = r[0]["id"].as<unsigned long long>();
                           many->execSqlAsync(
                               "SELECT CONNECTION_ID() AS id",
                               [&, first](const Result& r2) {
                                   ids.set_value({first, r2[0]["id"].as<unsigned long long>()});
                               },
                               {});
                       },
                       {});
    const auto [handler, followUp] = ids.get_future().get();
    EXPECT_EQ(handler, followUp);
}

TEST_F(OrmTest, QueuedStatementsRunBeforeTheClientIsGone) {
    auto db = makeClient(2);
    db->execSqlSync("CREATE TABLE tail (id INT PRIMARY KEY)");
    std::atomic<int> results{0};
    for (int i = 0; i < 50; ++i)
        db->execSqlAsync(
            "INSERT INTO tail VALUES (?)", [&results](const Result&) { ++results; }, {}, i);
    db.reset();
    EXPECT_EQ(results.load(), 50);
    auto again = makeClient();
    EXPECT_EQ(again->execSqlSync("SELECT COUNT(*) AS n FROM tail")[0]["n"].as<int>(), 50);
}

TEST_F(OrmTest, ClientReleasedInsideItsOwnCallback) {
    auto db = makeClient(1);
    std::promise<void> done;
    db->execSqlAsync("SELECT 1", [keep = db, &done](const Result&) mutable { done.set_value(); }, {});
    db.reset();  // the callback's copy may now be the last one, dropped on the connection thread
    done.get_future().get();
}

}  // namespace
}  // namespace zt::test
