// Presence rows of users whose kernel connection logs in as another user, whose kernel crashes or
// whose link drops, in both run modes, with the real programs and the private database.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "held_locks.h"
#include "installation.h"
#include "kernel_user.h"
#include "net.h"
#include "packed_reply.h"
#include "tcp_relay.h"
#include "test_env.h"

namespace zt::test {
namespace {

class PresenceFixture : public ::testing::TestWithParam<int> {
  protected:
    // The stored state of the uid; nothing when it has no row (offline).
    std::optional<int> state(std::uint32_t uid) const {
        const auto r = install_->db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", uid);
        if (r.empty()) return std::nullopt;
        return r[0]["state"].as<int>();
    }
    // The presence states that a fast log-in of the uid lists, by uid.
    std::map<std::uint32_t, int> fastLoginStates(std::uint32_t uid) const {
        Json::Value body;
        body["action"] = 31;
        body["uid"] = uid;
        Json::StreamWriterBuilder writer;
        const auto answer =
            httpPost(install_->httpPort(), "/api/v12/app/login/fast", Json::writeString(writer, body));
        std::map<std::uint32_t, int> states;
        if (!answer) {
            ADD_FAILURE() << "no answer to the fast log-in";
            return states;
        }
        const PackedReply reply = expectPacked(*answer, {.encoding = "", .sized = true});
        for (const auto& entry : reply.json["states"]["states"])
            states[entry["uid"].asUInt()] = entry["state"].asInt();
        return states;
    }
    void addUserRow(std::uint32_t uid) const {
        install_->db()->execSqlSync("REPLACE INTO zelt_user (uid, account, name, aver) VALUES (?, ?, ?, ?)",
                                    uid, "ghost" + std::to_string(uid), "user " + std::to_string(uid), 1);
    }
    bool waitState(std::uint32_t uid, std::optional<int> expected) {
        return install_->waitFor([&] { return state(uid) == expected; });
    }
    // ztlogin handles the kernel's frames in order: once a later user's log-in is stored, whatever
    // the kernel sent before it has been stored too.
    void settle() {
        const std::uint32_t probe = Installation::freshUid();
        KernelUser later(install_->kernelPort(), probe);
        ASSERT_TRUE(waitState(probe, 1)) << install_->logs();
    }

    std::unique_ptr<Installation> install_;
};

class PresenceRows : public PresenceFixture {
  protected:
    void SetUp() override {
        install_ = std::make_unique<Installation>(GetParam());
        if (!install_->requireReady()) GTEST_SKIP();
    }
};

TEST_P(PresenceRows, SecondUserOnOneConnectionTakesTheFirstOfflineAndTheCloseTheSecond) {
    const std::uint32_t carol = Installation::freshUid(), dave = Installation::freshUid();
    auto conn = std::make_unique<KernelUser>(install_->kernelPort(), carol);
    ASSERT_NE(conn->socketId(), 0u);
    ASSERT_TRUE(waitState(carol, 1)) << install_->logs();

    conn->send(userLogin(dave, 2));
    ASSERT_TRUE(conn->readCommand(cmd::login));
    EXPECT_TRUE(waitState(dave, 2)) << install_->logs();
    EXPECT_TRUE(waitState(carol, std::nullopt)) << "carol stays online";

    conn.reset();
    EXPECT_TRUE(waitState(dave, std::nullopt)) << "dave stays online";
    settle();
    EXPECT_EQ(state(carol), std::nullopt);
}

TEST_P(PresenceRows, SameUserAgainStaysOnlineUntilTheClose) {
    const std::uint32_t carol = Installation::freshUid();
    auto conn = std::make_unique<KernelUser>(install_->kernelPort(), carol);
    ASSERT_TRUE(waitState(carol, 1)) << install_->logs();
    conn->send(userLogin(carol, 3));
    ASSERT_TRUE(conn->readCommand(cmd::login));
    EXPECT_TRUE(waitState(carol, 3)) << install_->logs();
    settle();
    EXPECT_EQ(state(carol), 3) << "taken offline by its own re-log-in";
    conn.reset();
    EXPECT_TRUE(waitState(carol, std::nullopt));
}

// kill -9 of the kernel under logged-in users: once it runs again, none of them is left online,
// whether ztlogin kept running or was restarted too while the kernel was down.
TEST_P(PresenceRows, KernelKilledUnderLoggedInUsersLeavesNoneOnline) {
    for (const bool restart_login : {false, true}) {
        SCOPED_TRACE(restart_login ? "ztlogin restarted while the kernel is down" : "ztlogin kept running");
        std::vector<std::uint32_t> uids;
        std::vector<std::unique_ptr<KernelUser>> users;
        for (int i = 0; i < 10; ++i) {
            uids.push_back(Installation::freshUid());
            users.push_back(std::make_unique<KernelUser>(install_->kernelPort(), uids.back(), 1));
        }
        for (const std::uint32_t uid : uids) {
            addUserRow(uid);
            // In customer mode a fast log-in lists the states of the user's friends.
            if (GetParam() == 1 && uid != uids.front())
                install_->db()->execSqlSync("INSERT IGNORE INTO zelt_friend (ouid, uid) VALUES (?, ?)",
                                            uids.front(), uid);
            ASSERT_TRUE(waitState(uid, 1)) << install_->logs();
        }
        EXPECT_EQ(fastLoginStates(uids.front())[uids.back()], 1);

        install_->stopKernel();
        users.clear();
        if (restart_login) {
            install_->stopLogin();
            ASSERT_TRUE(install_->startLoginOnly()) << install_->logs();
        }
        install_->startKernel();
        ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
        for (const std::uint32_t uid : uids) EXPECT_TRUE(waitState(uid, std::nullopt)) << "uid " << uid;
        auto listed = fastLoginStates(uids.front());
        for (std::size_t i = 1; i < uids.size(); ++i)
            EXPECT_EQ(listed[uids[i]], 7) << "listed online: " << uids[i];
    }
}

// ztlogin gone while the kernel runs: the user who left meanwhile is offline once it is back, the
// one still connected keeps the state it set meanwhile.
TEST_P(PresenceRows, LinkDropTakesNobodyConnectedOffline) {
    const std::uint32_t stays = Installation::freshUid(), leaves = Installation::freshUid();
    KernelUser kept(install_->kernelPort(), stays, 1);
    auto gone = std::make_unique<KernelUser>(install_->kernelPort(), leaves, 1);
    ASSERT_TRUE(waitState(stays, 1) && waitState(leaves, 1)) << install_->logs();

    install_->stopLogin();
    gone.reset();
    kept.send(presenceChange(stays, 5));
    ASSERT_TRUE(kept.sync());
    ASSERT_TRUE(install_->startLoginOnly()) << install_->logs();
    ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
    EXPECT_TRUE(waitState(leaves, std::nullopt)) << "the user who left stays online";
    EXPECT_TRUE(waitState(stays, 5)) << install_->logs();
    settle();
    EXPECT_EQ(state(stays), 5) << "a connected user taken offline";
}

// A log-in, a presence change and the close in one write, many times: the close takes effect last,
// so no row is left.
TEST_P(PresenceRows, LoginPresenceChangeAndCloseInOneWriteLeaveNoRow) {
    constexpr int kTries = 100;
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < kTries; ++i) {
        const std::uint32_t uid = Installation::freshUid();
        uids.push_back(uid);
        Bytes write = userLogin(uid, 1);
        const Bytes change = presenceChange(uid, 3);
        write.insert(write.end(), change.begin(), change.end());
        const int fd = connectLoopback(install_->kernelPort());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, write.data(), write.size(), MSG_NOSIGNAL), static_cast<ssize_t>(write.size()));
        ::shutdown(fd, SHUT_WR);
        // The kernel's close ends the connection; the answer in between is not read.
        char sink[4096];
        while (::read(fd, sink, sizeof(sink)) > 0) {
        }
        ::close(fd);
    }
    // Whatever the kernel told ztlogin of these users is stored once a later log-in is.
    settle();
    int ghosts = 0;
    for (const std::uint32_t uid : uids)
        if (state(uid)) ++ghosts;
    EXPECT_EQ(ghosts, 0) << "of " << kTries << " users stay online";
}

// A log-in, a presence change and then bytes the kernel refuses, in one write: the kernel closes the
// connection for them, and the user's row goes with that close, not at the idle sweep.
TEST_P(PresenceRows, LoginFollowedByRefusedBytesLeavesNoRow) {
    Bytes bad_marks = testFrame(0);
    bad_marks[5] = 0x00;
    struct Case {
        const char* name;
        Bytes refused;
    };
    const Case cases[] = {
        {"junk bytes", Bytes(10, 0x41)},
        {"a frame announcing length 5", Bytes{5, 0, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0}},
        {"bad mark bytes", bad_marks},
    };
    constexpr int kTries = 40;
    std::map<std::uint32_t, const char*> case_of;
    for (const Case& c : cases) {
        for (int i = 0; i < kTries; ++i) {
            const std::uint32_t uid = Installation::freshUid();
            case_of[uid] = c.name;
            Bytes write = userLogin(uid, 1);
            for (const Bytes& more : {presenceChange(uid, 3), c.refused})
                write.insert(write.end(), more.begin(), more.end());
            const int fd = connectLoopback(install_->kernelPort());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::send(fd, write.data(), write.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(write.size()));
            char sink[4096];
            while (::read(fd, sink, sizeof(sink)) > 0) {
            }
            ::close(fd);
        }
    }
    // The idle sweep keeps its default of minutes: a row still standing here stays for that long.
    std::map<std::string, int> ghosts;
    install_->waitFor([&] {
        ghosts.clear();
        for (const auto& [uid, name] : case_of)
            if (state(uid)) ++ghosts[name];
        return ghosts.empty();
    });
    for (const auto& [name, n] : ghosts)
        ADD_FAILURE() << n << " of " << kTries << " users stay online after " << name;
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceRows, ::testing::Values(0, 1));

// ztlogin reaches its database through a relay that the test cuts: every presence write fails at
// once, as with a database that went down, while users stay, leave, come back and arrive.
class PresenceOutage : public PresenceFixture {
  protected:
    void SetUp() override {
        const auto settings = dbSettings();
        if (!settings) return skipOrFail("no private database");
        relay_ = std::make_unique<TcpRelay>(freePort(), static_cast<std::uint16_t>(settings->port));
        ASSERT_TRUE(relay_->listening());
        Installation::Options options;
        options.runmode = GetParam();
        options.login_db_port = relay_->port();
        options.kernel_env = {{"ZTKERNEL_PRESENCE_BATCH_MS", "200"}};
        install_ = std::make_unique<Installation>(options);
        if (!install_->requireReady()) GTEST_SKIP();
    }
    void TearDown() override {
        install_.reset();
        relay_.reset();
    }
    // A user whose presence the observer hears: in customer mode a friend of it, whose friend list
    // the kernel holds once the observer heard the log-in.
    std::unique_ptr<KernelUser> watchedUser(std::uint32_t uid, std::uint8_t state) {
        if (GetParam() == 1)
            install_->db()->execSqlSync("INSERT IGNORE INTO zelt_friend (ouid, uid) VALUES (?, ?)", uid,
                                        observer_->uid());
        auto user = std::make_unique<KernelUser>(install_->kernelPort(), uid, state);
        EXPECT_NE(user->socketId(), 0u);
        EXPECT_TRUE(hears(uid, state)) << "uid " << uid;
        return user;
    }
    // The kernel told the observer, and so ztlogin before it, of the uid's state (now or earlier:
    // one broadcast carries several users).
    bool hears(std::uint32_t uid, std::uint8_t state) {
        const std::pair<std::uint32_t, std::uint8_t> wanted{uid, state};
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (heard_.count(wanted) == 0 && std::chrono::steady_clock::now() < until) {
            const auto f = observer_->readCommand(cmd::broadcast, 1s);
            if (!f) continue;
            for (const auto& entry : broadcastStates(*f)) heard_.insert(entry);
        }
        return heard_.count(wanted) != 0;
    }

    std::unique_ptr<TcpRelay> relay_;
    std::unique_ptr<KernelUser> observer_;
    std::set<std::pair<std::uint32_t, std::uint8_t>> heard_;
};

TEST_P(PresenceOutage, RowsAgreeWithWhoIsConnectedSoonAfterTheDatabaseIsBack) {
    observer_ = std::make_unique<KernelUser>(install_->kernelPort(), Installation::freshUid(), 1);
    ASSERT_TRUE(waitState(observer_->uid(), 1)) << install_->logs();
    const std::uint32_t stays = Installation::freshUid(), idle = Installation::freshUid(),
                        returns = Installation::freshUid(), arrives = Installation::freshUid(),
                        visits = Installation::freshUid();
    std::vector<std::uint32_t> leaves;
    for (int i = 0; i < 5; ++i) leaves.push_back(Installation::freshUid());

    auto staying = watchedUser(stays, 1);
    auto idling = watchedUser(idle, 1);
    auto returning = watchedUser(returns, 1);
    std::vector<std::unique_ptr<KernelUser>> leaving;
    for (const std::uint32_t uid : leaves) leaving.push_back(watchedUser(uid, 1));
    for (const std::uint32_t uid : {stays, idle, returns})
        ASSERT_TRUE(waitState(uid, 1)) << "uid " << uid << install_->logs();
    for (const std::uint32_t uid : leaves) ASSERT_TRUE(waitState(uid, 1)) << "uid " << uid;

    relay_->cut();
    // The first write that finds the database gone says so; the rest follow it in order.
    leaving.front().reset();
    ASSERT_TRUE(hears(leaves.front(), 7));
    ASSERT_TRUE(install_->waitFor([&] {
        return install_->loginLogs().find("presence row of uid") != std::string::npos;
    })) << install_->logs();
    leaving.clear();
    for (const std::uint32_t uid : leaves) EXPECT_TRUE(hears(uid, 7)) << "uid " << uid;
    returning.reset();
    EXPECT_TRUE(hears(returns, 7));
    returning = std::make_unique<KernelUser>(install_->kernelPort(), returns, 2);
    ASSERT_TRUE(returning->sync());
    staying->send(presenceChange(stays, 5));
    ASSERT_TRUE(staying->sync());
    KernelUser arriving(install_->kernelPort(), arrives, 4);
    ASSERT_TRUE(arriving.sync());
    {
        KernelUser visiting(install_->kernelPort(), visits, 3);
        ASSERT_TRUE(visiting.sync());
    }
    // The visitor's offline notice: the last thing the kernel has for ztlogin.
    if (GetParam() == 0) {
        EXPECT_TRUE(hears(visits, 7));
    }
    relay_->restore();

    const auto expected = [&] {
        std::map<std::uint32_t, std::optional<int>> rows = {
            {stays, 5}, {idle, 1}, {returns, 2}, {arrives, 4}, {visits, std::nullopt}};
        for (const std::uint32_t uid : leaves) rows[uid] = std::nullopt;
        return rows;
    }();
    const auto agree = [&] {
        for (const auto& [uid, row] : expected)
            if (state(uid) != row) return false;
        return true;
    };
    const auto back = std::chrono::steady_clock::now();
    const bool agreed = install_->waitFor(agree, 15);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    for (const auto& [uid, row] : expected)
        EXPECT_EQ(state(uid), row) << "uid " << uid << " after " << took.count() << " ms";
    ASSERT_TRUE(agreed) << install_->logs();
    // What ztlogin kept from the outage is all written: nothing stale lands later.
    settle();
    for (const auto& [uid, row] : expected) EXPECT_EQ(state(uid), row) << "uid " << uid << " later";
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceOutage, ::testing::Values(0, 1));

// The presence table locked past ztlogin's database time-out while users leave and one changes its
// state: once the lock goes, the rows agree with who is connected within seconds.
class PresenceLockedTable : public PresenceFixture {
  protected:
    void SetUp() override {
        Installation::Options options;
        options.runmode = GetParam();
        options.login_db_timeout = 2;
        install_ = std::make_unique<Installation>(options);
        if (!install_->requireReady()) GTEST_SKIP();
    }
};

TEST_P(PresenceLockedTable, RowsAgreeSoonAfterTheLockIsGone) {
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    const std::uint32_t stays = Installation::freshUid(), first = Installation::freshUid(),
                        second = Installation::freshUid();
    KernelUser staying(install_->kernelPort(), stays, 1);
    auto leavingFirst = std::make_unique<KernelUser>(install_->kernelPort(), first, 1);
    auto leavingSecond = std::make_unique<KernelUser>(install_->kernelPort(), second, 1);
    for (const std::uint32_t uid : {stays, first, second}) ASSERT_TRUE(waitState(uid, 1)) << install_->logs();

    HeldLocks locks(*settings, install_->databaseName());
    locks.lockTable("zelt_mem_state");
    leavingFirst.reset();
    // ztlogin's removal waits on the lock, and past its time-out gives up on it.
    ASSERT_TRUE(install_->waitFor([&] { return locks.running("DELETE FROM zelt_mem_state").has_value(); }))
        << locks.describe();
    ASSERT_TRUE(install_->waitFor(
        [&] { return install_->loginLogs().find("presence row of uid") != std::string::npos; }, 20))
        << install_->logs();
    leavingSecond.reset();
    staying.send(presenceChange(stays, 5));
    ASSERT_TRUE(staying.sync());
    locks.release();

    const std::map<std::uint32_t, std::optional<int>> expected = {
        {stays, 5}, {first, std::nullopt}, {second, std::nullopt}};
    const auto agree = [&] {
        for (const auto& [uid, row] : expected)
            if (state(uid) != row) return false;
        return true;
    };
    EXPECT_TRUE(install_->waitFor(agree, 20)) << install_->logs();
    settle();
    for (const auto& [uid, row] : expected) EXPECT_EQ(state(uid), row) << "uid " << uid;
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceLockedTable, ::testing::Values(0, 1));

}  // namespace
}  // namespace zt::test
