// Presence rows of users whose kernel connection logs in as another user, whose kernel crashes or
// whose link drops, in both run modes, with the real programs and the private database.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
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

std::string joinIds(const std::vector<std::uint32_t>& uids) {
    std::string text;
    for (const std::uint32_t uid : uids) text += (text.empty() ? "" : ",") + std::to_string(uid);
    return text;
}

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
    // the kernel sent before it has been stored too. False when that log-in is not stored in time.
    bool settled() {
        const std::uint32_t probe = Installation::freshUid();
        KernelUser later(install_->kernelPort(), probe);
        return waitState(probe, 1);
    }
    void settle() { ASSERT_TRUE(settled()) << install_->logs(); }
    // The states are waited for first, since the kernel may not have read a close yet when a later
    // log-in reaches it; then, once settled, a state that is not stored yet will not come, and a
    // wrong one that follows the right one shows.
    void expectStates(const std::map<std::uint32_t, std::optional<int>>& expected) {
        install_->waitFor([&] {
            for (const auto& [uid, want] : expected)
                if (state(uid) != want) return false;
            return true;
        });
        ASSERT_TRUE(settled()) << install_->logs();
        std::ostringstream wrong;
        for (const auto& [uid, want] : expected) {
            const auto got = state(uid);
            if (got != want)
                wrong << " uid " << uid << ": " << (got ? std::to_string(*got) : "none") << " for "
                      << (want ? std::to_string(*want) : "none") << ";";
        }
        EXPECT_TRUE(wrong.str().empty()) << "rows:" << wrong.str() << "\n" << install_->logs();
    }
    static std::map<std::uint32_t, std::optional<int>> offline(const std::vector<std::uint32_t>& uids) {
        std::map<std::uint32_t, std::optional<int>> m;
        for (const std::uint32_t uid : uids) m[uid] = std::nullopt;
        return m;
    }
    // The users the kernel's journal names: additions less removals.
    std::set<std::uint32_t> journal() const {
        std::ifstream in(install_->dir() + "/config/online.dat");
        std::set<std::uint32_t> uids;
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            if (line[0] == '-')
                uids.erase(static_cast<std::uint32_t>(std::stoul(line.substr(1))));
            else
                uids.insert(static_cast<std::uint32_t>(std::stoul(line)));
        }
        return uids;
    }
    // Users logged in, each with its row stored.
    std::vector<std::unique_ptr<KernelUser>> logIn(const std::vector<std::uint32_t>& uids,
                                                   uint8_t state = 1) {
        std::vector<std::unique_ptr<KernelUser>> users;
        for (const std::uint32_t uid : uids)
            users.push_back(std::make_unique<KernelUser>(install_->kernelPort(), uid, state));
        std::map<std::uint32_t, std::optional<int>> online;
        for (const std::uint32_t uid : uids) online[uid] = state;
        expectStates(online);
        return users;
    }
    static std::vector<std::uint32_t> freshUids(int n) {
        std::vector<std::uint32_t> uids;
        for (int i = 0; i < n; ++i) uids.push_back(Installation::freshUid());
        return uids;
    }

    std::unique_ptr<Installation> install_;
};

class PresenceRows : public PresenceFixture {
  protected:
    void SetUp() override {
        install_ = std::make_unique<Installation>(GetParam());
        if (!install_->requireReady()) GTEST_SKIP();
    }
    // Starts the kernel with the rows of `uids` held by `locks`: its takeover's removal of them,
    // once it waits on those rows.
    std::optional<HeldLocks::Running> heldRemoval(HeldLocks& locks, const std::vector<std::uint32_t>& uids) {
        locks.share("SELECT uid FROM zelt_mem_state WHERE uid IN (" + joinIds(uids) + ")");
        install_->startKernel();
        std::optional<HeldLocks::Running> removal;
        install_->waitFor(
            [&] {
                return (removal = locks.running("DELETE FROM zelt_mem_state", std::to_string(uids.front())))
                    .has_value();
            },
            20);
        return removal;
    }
    // Ends the statement in the database, as a failure of it.
    bool killedInTheDatabase(HeldLocks& locks, const HeldLocks::Running& statement) {
        try {
            install_->db()->execSqlSync("KILL QUERY " + std::to_string(statement.connection));
        } catch (const std::exception&) {
            // Its session may have ended already, with the ztlogin that ran it: ended all the same.
        }
        return install_->waitFor([&] { return !locks.running(statement.connection); });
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
    expectStates({{dave, std::nullopt}, {carol, std::nullopt}});
}

TEST_P(PresenceRows, SameUserAgainStaysOnlineUntilTheClose) {
    const std::uint32_t carol = Installation::freshUid();
    auto conn = std::make_unique<KernelUser>(install_->kernelPort(), carol);
    ASSERT_TRUE(waitState(carol, 1)) << install_->logs();
    conn->send(userLogin(carol, 3));
    ASSERT_TRUE(conn->readCommand(cmd::login));
    expectStates({{carol, 3}});
    conn.reset();
    expectStates({{carol, std::nullopt}});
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
        }
        std::map<std::uint32_t, std::optional<int>> online;
        for (const std::uint32_t uid : uids) online[uid] = 1;
        expectStates(online);
        EXPECT_EQ(fastLoginStates(uids.front())[uids.back()], 1);

        install_->stopKernel();
        users.clear();
        if (restart_login) {
            install_->stopLogin();
            ASSERT_TRUE(install_->startLoginOnly()) << install_->logs();
        }
        install_->startKernel();
        ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
        expectStates(offline(uids));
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
    expectStates({{leaves, std::nullopt}, {stays, 5}});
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

// A takeover cut short: the new kernel's offline notices reach ztlogin, whose removal waits on
// locked rows, and ztlogin is killed meanwhile (its statement then ended in the database, so that
// it cannot finish on its own). The kernel still holds those users, and the next ztlogin takes
// them offline.
TEST_P(PresenceRows, TakeoverCutShortByAKillOfZtloginIsFinishedByTheNextOne) {
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    const std::vector<std::uint32_t> uids = freshUids(20);
    auto users = logIn(uids);
    install_->stopKernel();
    users.clear();

    HeldLocks locks(*settings, install_->databaseName());
    const auto removal = heldRemoval(locks, uids);
    ASSERT_TRUE(removal) << locks.describe() << install_->logs();
    install_->stopLogin();
    ASSERT_TRUE(killedInTheDatabase(locks, *removal));
    locks.release();
    int standing = 0;
    for (const std::uint32_t uid : uids) standing += state(uid) ? 1 : 0;
    ASSERT_EQ(standing, 20) << "the removal went through";
    const auto held = journal();
    for (const std::uint32_t uid : uids) EXPECT_EQ(held.count(uid), 1u) << "uid " << uid << " forgotten";

    ASSERT_TRUE(install_->startLoginOnly()) << install_->logs();
    ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
    expectStates(offline(uids));
    const auto left = journal();
    for (const std::uint32_t uid : uids) EXPECT_EQ(left.count(uid), 0u) << "uid " << uid << " kept";
}

// The removal fails in the database while ztlogin keeps running: it is not confirmed (also when
// ztlogin's own retry gets it through later), so the kernel keeps those users and the next
// takeover takes them offline once more.
TEST_P(PresenceRows, RemovalThatFailsIsNotConfirmed) {
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    const std::vector<std::uint32_t> uids = freshUids(3);
    auto users = logIn(uids);
    install_->stopKernel();
    users.clear();

    {
        HeldLocks locks(*settings, install_->databaseName());
        const auto removal = heldRemoval(locks, uids);
        ASSERT_TRUE(removal) << locks.describe() << install_->logs();
        ASSERT_TRUE(killedInTheDatabase(locks, *removal));
    }
    settle();
    const auto held = journal();
    for (const std::uint32_t uid : uids) EXPECT_EQ(held.count(uid), 1u) << "uid " << uid << " forgotten";

    install_->stopKernel();
    install_->startKernel();
    ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
    expectStates(offline(uids));
}

// A kernel that left more users behind than one removal takes: ztlogin removes them in several
// statements, confirms each, and the journal ends empty.
TEST_P(PresenceRows, ManyUsersLeftBehindAreRemovedInBatchesAndAllConfirmed) {
    const std::vector<std::uint32_t> uids = freshUids(2500);
    install_->stopKernel();
    std::string journal_text;
    std::string rows;
    for (const std::uint32_t uid : uids) {
        journal_text += std::to_string(uid) + "\n";
        rows += (rows.empty() ? "(" : ", (") + std::to_string(uid) + ", 1)";
    }
    std::ofstream(install_->dir() + "/config/online.dat", std::ios::trunc) << journal_text;
    install_->db()->execSqlSync("REPLACE INTO zelt_mem_state (uid, state) VALUES " + rows);
    install_->startKernel();
    ASSERT_TRUE(install_->waitLinkUp(20)) << install_->logs();
    expectStates(offline(uids));
    std::set<std::uint32_t> left;
    EXPECT_TRUE(install_->waitFor([&] {
        left = journal();
        return std::none_of(uids.begin(), uids.end(),
                            [&](std::uint32_t uid) { return left.count(uid) != 0; });
    })) << left.size()
        << " users still in the journal";
}

// Users who came and went leave the kernel's journal once ztlogin has removed their rows: a new
// kernel after a crash has nobody to take offline but those online at the crash.
TEST_P(PresenceRows, JournalKeepsOnlyTheUsersWhoseRowsMayStand) {
    const std::vector<std::uint32_t> gone = freshUids(200);
    const std::vector<std::uint32_t> kept = freshUids(2);
    { auto users = logIn(gone); }
    auto stay = logIn(kept);
    expectStates(offline(gone));
    ASSERT_TRUE(install_->waitFor([&] {
        const auto held = journal();
        return held.count(kept[0]) && held.count(kept[1]) &&
               std::none_of(gone.begin(), gone.end(),
                            [&](std::uint32_t uid) { return held.count(uid) != 0; });
    })) << journal().size()
        << " users in the journal";
}

// One user on two devices: the row follows the state the kernel keeps for the user, the one of the
// device that logged in (or changed its state) last among those still connected.
TEST_P(PresenceRows, TwoDevicesOfOneUser) {
    struct Case {
        const char* name;
        bool close_later_first;
        int row_after_first_close;
    };
    for (const Case& c :
         {Case{"the later device closes first", true, 1}, Case{"the earlier closes first", false, 3}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t uid = Installation::freshUid();
        auto phone = std::make_unique<KernelUser>(install_->kernelPort(), uid, 1);
        auto desk = std::make_unique<KernelUser>(install_->kernelPort(), uid, 3);
        expectStates({{uid, 3}});
        (c.close_later_first ? desk : phone).reset();
        expectStates({{uid, c.row_after_first_close}});
        (c.close_later_first ? phone : desk).reset();
        expectStates({{uid, std::nullopt}});
    }
    // A new log-in on the earlier device makes its state the user's.
    const std::uint32_t uid = Installation::freshUid();
    auto phone = std::make_unique<KernelUser>(install_->kernelPort(), uid, 1);
    auto desk = std::make_unique<KernelUser>(install_->kernelPort(), uid, 3);
    phone->send(userLogin(uid, 5));
    ASSERT_TRUE(phone->readCommand(cmd::login));
    expectStates({{uid, 5}});
    phone.reset();
    expectStates({{uid, 3}});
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
