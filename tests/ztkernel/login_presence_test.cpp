// Log-ins, heartbeats, peers, presence in both modes and the idle sweep of the real kernel.
#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "joined_thread.h"
#include "kernel_fixture.h"

namespace kt {
namespace {

// True when a broadcast naming the uid at the state arrives within the time.
bool hears_state(WireClient& observer, uint32_t uid, uint8_t state, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        const auto f = observer.read_command(cmd::broadcast, left);
        if (!f) return false;
        for (const auto& e : states_of(*f))
            if (e == std::pair<uint32_t, uint8_t>{uid, state}) return true;
    }
}

Bytes offline_of(uint32_t uid) {
    return frame(cmd::offline, FrameWriter().u16(200).u32(uid).u8(0));
}

TEST_F(KernelTest, UserLoginIsAnsweredWithItsConnectionIdAndCopiedToZtloginInOfficeMode) {
    start(0);
    auto server = ztlogin();
    auto c = client();
    const Bytes login = userLogin(501, 3, 77);
    c->send(login);
    const auto answer = c->read_command(cmd::login);
    ASSERT_TRUE(answer);
    Bytes expected = login;
    const uint32_t id = rd32(*answer, B(24));
    EXPECT_NE(id, 0u);
    for (int i = 0; i < 4; ++i) expected[B(24) + i] = static_cast<uint8_t>(id >> (8 * i));
    EXPECT_EQ(*answer, expected);
    EXPECT_EQ(server->read_command(cmd::login), expected);
    EXPECT_TRUE(server->never_gets(cmd::friend_load, 300ms));
}

TEST_F(KernelTest, CustomerModeLoginAsksZtloginForTheFriendList) {
    start(1);
    auto server = ztlogin();
    auto c = client();
    c->login_user(502, 4, 0xABCD);
    const auto load = server->read_command(cmd::friend_load);
    ASSERT_TRUE(load);
    EXPECT_EQ(*load, frame(cmd::friend_load, FrameWriter().u16(200).u32(0xABCD).u32(0).u32(502).u8(4)));
    EXPECT_TRUE(server->never_gets(cmd::login, 300ms));
}

TEST_F(KernelTest, ServerLoginNeedsTheExactKey) {
    start(0);
    std::string one_off = kTestKey;
    one_off[31] = '0';
    std::string upper = kTestKey;
    upper[10] = 'A';
    const std::vector<std::pair<const char*, Bytes>> wrong = {
        {"one digit off", serverLogin(1, one_off)},
        {"upper case", serverLogin(1, upper)},
        {"longer", serverLogin(1, std::string(kTestKey) + "0")},
        {"shorter", serverLogin(1, std::string(kTestKey).substr(0, 31))},
        {"empty", serverLogin(1, "")},
        // The key's terminator is missing: the frame ends right after the digits.
        {"no terminator",
         [] {
             Bytes f = serverLogin(1, kTestKey);
             f.erase(f.end() - 5);
             f[0] = static_cast<uint8_t>(f.size());
             return f;
         }()},
    };
    for (const auto& [what, login] : wrong) {
        auto c = client();
        c->send(login);
        // Nothing keeps it, so it is closed once its frame was handled; it never answers.
        EXPECT_TRUE(c->closed_within(2s)) << what;
    }
    auto good = client();
    good->send(serverLogin(1, kTestKey));
    EXPECT_TRUE(good->sync());
    EXPECT_TRUE(good->quiet_for(300ms));
}

TEST_F(KernelTest, HeartbeatIsEchoedAndAConnectionWithoutLoginIsThenClosed) {
    start(0);
    auto c = client();
    const Bytes beat = heartbeat(0);
    c->send(beat);
    EXPECT_EQ(c->read_frame(), beat);
    EXPECT_TRUE(c->closed_within(2s));
}

// Uid 0 names no user: its close would take nobody offline, so it is never put online.
TEST_F(KernelTest, UserLoginWithUidZeroIsIgnored) {
    for (const int runmode : {0, 1}) {
        SCOPED_TRACE(runmode);
        start(runmode);
        auto server = ztlogin();
        auto conn = client();
        conn->send(userLogin(0, 1));
        EXPECT_TRUE(conn->never_gets(cmd::login, 500ms)) << "answered";
        EXPECT_TRUE(conn->closed_within(15s)) << "nothing should hold the connection";
        EXPECT_TRUE(server->quiet_for(300ms)) << "ztlogin was told of it";
        // Still refused on a connection that logged in as a user before.
        auto user_conn = client();
        ASSERT_NE(user_conn->login_user(1500), 0u);
        ASSERT_TRUE(server->read_command(runmode == 0 ? cmd::login : cmd::friend_load));
        user_conn->send(userLogin(0, 1));
        EXPECT_TRUE(user_conn->never_gets(cmd::login, 500ms));
        user_conn.reset();
        EXPECT_EQ(server->read_command(cmd::offline), offline_of(1500));
        EXPECT_TRUE(server->never_gets(cmd::offline, 300ms)) << "an offline notice for uid 0";
    }
}

TEST_F(KernelTest, ConnectionIdsSkipZeroWhenTheCounterWraps) {
    start(0, {{"ZTKERNEL_FIRST_CONN_ID", "4294967294"}});
    uint32_t a = 0, b = 0, c = 0;
    auto ua = user(1, &a);
    auto ub = user(2, &b);
    auto uc = user(3, &c);
    EXPECT_EQ(a, 4294967294u);
    EXPECT_EQ(b, 4294967295u);
    EXPECT_EQ(c, 1u);
}

TEST_F(KernelTest, ASettingThatIsNotADecimalNumberOfItsRangeKeepsTheDefault) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"7", 7}, {"-1", 1}, {"+7", 1}, {" 7", 1}, {"7x", 1}, {"4294967296", 1}, {"99999999999999999999", 1},
    };
    for (const auto& [text, first_id] : cases) {
        start(0, {{"ZTKERNEL_FIRST_CONN_ID", text}});
        uint32_t id = 0;
        auto u = user(1, &id);
        EXPECT_EQ(id, first_id) << "ZTKERNEL_FIRST_CONN_ID=\"" << text << '"';
    }
}

TEST_F(KernelTest, FramesOfOneConnectionAreHandledInArrivalOrder) {
    start(0);
    constexpr int kConnections = 16;
    constexpr int kFrames = 400;
    std::vector<std::thread> threads;
    std::vector<int> in_order(kConnections, 0);
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            WireClient conn(port_);
            if (conn.login_user(1000 + c) == 0) return;
            Bytes burst;
            // Heartbeats naming other users touch nothing and come back unchanged.
            for (int i = 0; i < kFrames; ++i) {
                const Bytes f = heartbeat(500000 + i);
                burst.insert(burst.end(), f.begin(), f.end());
            }
            conn.send(burst);
            for (int i = 0; i < kFrames; ++i) {
                const auto echo = conn.read_command(cmd::heartbeat);
                if (!echo || rd32(*echo, B(2)) != static_cast<uint32_t>(500000 + i)) return;
                ++in_order[c];
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(in_order[c], kFrames) << "connection " << c;
}

TEST_F(KernelTest, OfficePresenceGoesOutInBatchesWithTheLastStateOfEachUser) {
    // An interval long enough that three changes sent together never straddle a batch boundary,
    // however loaded the machine.
    start(0, {{"ZTKERNEL_PRESENCE_BATCH_MS", "1500"}});
    auto server = ztlogin();
    auto observer = user(601);
    auto actor = user(602);
    // The log-ins themselves make the first batch.
    ASSERT_TRUE(hears_state(*observer, 602, 1, 4s));
    Bytes burst;
    for (const uint8_t state : {2, 3, 4}) {
        const Bytes f = sync_user(cmd::sync_user, 602, 0, 0, state);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    actor->send(burst);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(server->read_command(cmd::sync_user)) << "forward " << i;
    std::vector<std::pair<uint32_t, uint8_t>> seen;
    while (auto f = observer->read_command(cmd::broadcast, 2500ms)) {
        EXPECT_EQ(rd16(*f, B(2)), 2 + 5 * rd16(*f, B(4)));
        for (const auto& e : states_of(*f))
            if (e.first == 602 && e.second != 1) seen.push_back(e);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint8_t>>{{602, 4}}));
}

TEST_F(KernelTest, PresenceChangeNamingAnotherUserIsIgnored) {
    start(0);
    auto server = ztlogin();
    auto observer = user(611);
    auto intruder = user(612);
    std::this_thread::sleep_for(400ms);
    intruder->send(sync_user(cmd::sync_user, 611, 0, 0, 5));
    intruder->send(sync_user(cmd::sync_user, 611, 0, 3, 0));
    EXPECT_TRUE(server->never_gets(cmd::sync_user, 600ms));
    for (auto f = observer->read_command(cmd::broadcast, 500ms); f;
         f = observer->read_command(cmd::broadcast, 500ms))
        for (const auto& e : states_of(*f)) EXPECT_NE(e, (std::pair<uint32_t, uint8_t>{611, 5}));
}

TEST_F(KernelTest, LargeOfficeBatchGoesOutAsSeveralFramesInOrder) {
    start(0, {{"ZTKERNEL_PRESENCE_BATCH_MS", "1500"}});
    auto server = ztlogin();
    auto observer = user(700);
    // Changes from ztlogin are not restricted to one user.
    Bytes burst;
    for (uint32_t uid = 10000; uid < 12000; ++uid) {
        const Bytes f = sync_user(cmd::sync_user, uid, 0, 0, 2);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    server->send(burst);
    std::vector<uint32_t> uids;
    std::vector<size_t> sizes;
    while (uids.size() < 2001) {
        const auto f = observer->read_command(cmd::broadcast, 4s);
        if (!f) break;
        const auto entries = states_of(*f);
        sizes.push_back(entries.size());
        for (const auto& e : entries)
            if (e.first != 700) uids.push_back(e.first);
    }
    ASSERT_EQ(uids.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(uids[i], 10000 + i);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1634u);
}

TEST_F(KernelTest, CustomerPresenceReachesFriendsOnlyAfterTheFriendList) {
    start(1);
    auto server = ztlogin();
    auto friend_conn = user(801);
    auto stranger = user(802);
    auto a = user(800);
    ASSERT_TRUE(server->read_command(cmd::friend_load));
    // The log-in's own publication found no friends yet.
    EXPECT_TRUE(friend_conn->never_gets(cmd::broadcast, 300ms));
    server->send(friend_init(800, true, 1, {801, 0}));
    const auto f = friend_conn->read_command(cmd::broadcast);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, frame(cmd::broadcast, FrameWriter().u16(200).u16(7).u16(1).u32(800).u8(1)));
    EXPECT_TRUE(stranger->never_gets(cmd::broadcast, 300ms));

    // A count of 0 publishes nothing, whatever the switch says.
    server->send(friend_init(800, true, 2, {}));
    EXPECT_TRUE(friend_conn->never_gets(cmd::broadcast, 300ms));

    a.reset();
    const auto gone = friend_conn->read_command(cmd::broadcast);
    ASSERT_TRUE(gone);
    EXPECT_EQ(states_of(*gone), (std::vector<std::pair<uint32_t, uint8_t>>{{800, 7}}));
    EXPECT_EQ(server->read_command(cmd::offline), frame(cmd::offline, FrameWriter().u16(200).u32(800).u8(0)));
}

TEST_F(KernelTest, UserGoesOfflineOnlyWithItsLastConnection) {
    start(0);
    auto server = ztlogin();
    auto observer = user(901);
    auto first = user(900);
    auto second = user(900);
    first.reset();
    EXPECT_TRUE(server->never_gets(cmd::offline, 700ms));
    for (auto f = observer->read_command(cmd::broadcast, 300ms); f;
         f = observer->read_command(cmd::broadcast, 300ms))
        for (const auto& e : states_of(*f)) EXPECT_NE(e, (std::pair<uint32_t, uint8_t>{900, 7}));
    // The remaining connection still gets what is sent to the user.
    server->send(data_server(Message{.send_uid = 901, .recv_uid = 900}));
    EXPECT_TRUE(second->read_command(cmd::data));
    second.reset();
    EXPECT_EQ(server->read_command(cmd::offline), frame(cmd::offline, FrameWriter().u16(200).u32(900).u8(0)));
    EXPECT_TRUE(server->never_gets(cmd::offline, 500ms)) << "a second offline notice";
    bool published = false;
    for (auto f = observer->read_command(cmd::broadcast, 1s); f && !published;
         f = observer->read_command(cmd::broadcast, 1s))
        for (const auto& e : states_of(*f)) published |= e == std::pair<uint32_t, uint8_t>{900, 7};
    EXPECT_TRUE(published);
}

TEST_F(KernelTest, IdleSweepTakesSilentUsersOffAndClosesTheirSockets) {
    start(0, {{"ZTKERNEL_IDLE_SWEEP_MS", "300"}, {"ZTKERNEL_IDLE_LIMIT_MS", "1200"}});
    auto server = ztlogin();
    // Taken before the log-in: its answer may be read late, but the idle time runs from the log-in.
    const auto start_time = std::chrono::steady_clock::now();
    auto silent = user(1100);
    auto lively = user(1101);
    std::atomic<bool> beating{true};
    zt::test::JoinedThread beats(
        [&] {
            while (beating) {
                lively->send(heartbeat(1101));
                std::this_thread::sleep_for(200ms);
            }
        },
        [&] { beating = false; });
    const auto notice = server->read_command(cmd::offline, 4s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(rd32(*notice, B(2)), 1100u);
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 1100ms);
    EXPECT_TRUE(silent->closed_within(2s));
    EXPECT_TRUE(server->never_gets(cmd::offline, 1500ms)) << "the user who kept beating went offline";
    beating = false;
    beats.join();
}

TEST_F(KernelTest, InactiveRecipientWithinTheWindowAndAfterIt) {
    start(0, {{"ZTKERNEL_ACTIVE_WINDOW_MS", "800"}});
    auto server = ztlogin();
    auto recipient = user(1200);
    auto sender = user(1201);
    std::this_thread::sleep_for(1000ms);
    sender->send(heartbeat(1201));
    ASSERT_TRUE(sender->read_command(cmd::heartbeat));
    const Message m{.send_uid = 1201, .recv_uid = 1200};
    server->send(data_server(m));
    EXPECT_EQ(server->read_command(cmd::data_offline), data_offline(m));
    EXPECT_TRUE(recipient->never_gets(cmd::data, 300ms));
    // Activity within the window makes it reachable again.
    recipient->send(heartbeat(1200));
    ASSERT_TRUE(recipient->read_command(cmd::heartbeat));
    server->send(data_server(m));
    EXPECT_EQ(recipient->read_command(cmd::data), data_client(m));
    EXPECT_TRUE(server->never_gets(cmd::data_offline, 300ms));
}

TEST_F(KernelTest, TestFramePeerSlotCloseIsNoUserGoingOffline) {
    start(0);
    auto server = ztlogin();
    auto peer = client();
    peer->send(testFrame(102));
    ASSERT_TRUE(peer->read_frame());
    peer.reset();
    EXPECT_TRUE(server->never_gets(cmd::offline, 500ms));
}

// One connection that logs in as one user and then as another, in each run mode: the first user
// goes offline as a close would take it, and the close takes the second.
class SecondLoginOnOneConnection : public KernelTest, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        start(GetParam());
        server_ = ztlogin();
        observer_ = user(kObserver);
        // In customer mode presence reaches friends only.
        for (const uint32_t uid : {kFirst, kSecond})
            server_->send(friend_update(uid, true, false, "", {kObserver}));
        ASSERT_TRUE(server_->sync());
    }
    // A message from ztlogin to the uid: true when it reaches the connection, false when the
    // kernel answers it as undelivered.
    bool reaches(WireClient& conn, uint32_t uid) {
        const Message m{.send_uid = kSender, .recv_uid = uid};
        server_->send(data_server(m));
        if (conn.read_command(cmd::data, 1s) == data_client(m)) return true;
        EXPECT_EQ(server_->read_command(cmd::data_offline), data_offline(m)) << "uid " << uid;
        return false;
    }

    // The sender is not online, so no copy of the message goes to a connection of its own.
    static constexpr uint32_t kObserver = 1300, kFirst = 1301, kSecond = 1302, kSender = 1399;
    std::unique_ptr<WireClient> server_;
    std::unique_ptr<WireClient> observer_;
};

TEST_P(SecondLoginOnOneConnection, TakesTheFirstUserOfflineAndTheCloseTheSecond) {
    auto conn = client();
    const uint32_t id = conn->login_user(kFirst);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(hears_state(*observer_, kFirst, 1, 2s));
    EXPECT_EQ(conn->login_user(kSecond), id);
    EXPECT_EQ(server_->read_command(cmd::offline), offline_of(kFirst));
    EXPECT_TRUE(hears_state(*observer_, kFirst, 7, 2s));
    EXPECT_FALSE(reaches(*conn, kFirst)) << "the first user is still on the online list";
    EXPECT_TRUE(reaches(*conn, kSecond));

    conn.reset();
    EXPECT_EQ(server_->read_command(cmd::offline), offline_of(kSecond));
    EXPECT_TRUE(hears_state(*observer_, kSecond, 7, 2s));
    EXPECT_TRUE(server_->never_gets(cmd::offline, 500ms)) << "a further offline notice";
    EXPECT_FALSE(reaches(*observer_, kFirst));
    EXPECT_FALSE(reaches(*observer_, kSecond));
}

TEST_P(SecondLoginOnOneConnection, KeepsAUserWithAnotherConnectionOnline) {
    auto other = user(kFirst);
    auto conn = client();
    ASSERT_NE(conn->login_user(kFirst), 0u);
    ASSERT_NE(conn->login_user(kSecond), 0u);
    EXPECT_TRUE(server_->never_gets(cmd::offline, 500ms)) << "the first user kept a connection";
    EXPECT_TRUE(reaches(*other, kFirst));
    other.reset();
    EXPECT_EQ(server_->read_command(cmd::offline), offline_of(kFirst));
}

TEST_P(SecondLoginOnOneConnection, SameUserAgainStaysOnlineUntilTheClose) {
    auto conn = client();
    const uint32_t id = conn->login_user(kFirst);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(conn->login_user(kFirst, 3), id);
    EXPECT_TRUE(hears_state(*observer_, kFirst, 3, 2s));
    EXPECT_TRUE(server_->never_gets(cmd::offline, 500ms));
    EXPECT_TRUE(reaches(*conn, kFirst));
    conn.reset();
    EXPECT_EQ(server_->read_command(cmd::offline), offline_of(kFirst));
    EXPECT_TRUE(server_->never_gets(cmd::offline, 500ms)) << "a second offline notice";
}

// A peer or ztlogin connection that also logged in as a user: its close ends its other role and
// takes the user offline too.
TEST_F(KernelTest, CloseOfAPeerOrServerConnectionTakesItsUserOffline) {
    start(0);
    auto server = ztlogin();
    const std::vector<std::pair<const char*, std::function<void(WireClient&)>>> roles = {
        {"peer_f", [](WireClient& c) { ASSERT_TRUE(c.register_peer_f()); }},
        {"peer_d", [](WireClient& c) { c.login_peer_d(); }},
        {"ztlogin server", [](WireClient& c) { c.login_server(4343); }},
    };
    uint32_t uid = 1400;
    for (const auto& [role, take] : roles) {
        auto conn = client();
        take(*conn);
        ASSERT_NE(conn->login_user(++uid), 0u) << role;
        conn.reset();
        EXPECT_EQ(server->read_command(cmd::offline), offline_of(uid)) << role;
    }
}

INSTANTIATE_TEST_SUITE_P(RunModes, SecondLoginOnOneConnection, ::testing::Values(0, 1));

// Log-ins whose connection closes right behind them, the close read with the log-in (and with a
// presence change sent in the same write): ztlogin must hear of every user going offline after
// everything else it heard of that user, or it keeps a ghost online.
class LoginRacingItsClose : public KernelTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoginRacingItsClose, ZtloginHearsTheOfflineNoticeLast) {
    start(GetParam());
    auto server = ztlogin();
    // What ztlogin hears of a log-in: the log-in itself in office mode, a friend-list request in
    // customer mode; with the body offset of the uid.
    const uint32_t login_cmd = GetParam() == 0 ? cmd::login : cmd::friend_load;
    const size_t login_uid_at = GetParam() == 0 ? B(8) : B(10);
    struct Case {
        const char* name;
        bool presence_change;
    };
    const Case cases[] = {{"log-in, close", false}, {"log-in, presence change, close", true}};
    constexpr int kRounds = 12, kPerRound = 25;
    uint32_t first_uid = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::unique_ptr<WireClient>> conns;
            for (int i = 0; i < kPerRound; ++i) {
                const uint32_t uid = first_uid + round * kPerRound + i;
                Bytes write = userLogin(uid, 1);
                if (c.presence_change) {
                    const Bytes change = sync_user(cmd::sync_user, uid, 0, 0, 3);
                    write.insert(write.end(), change.begin(), change.end());
                }
                conns.push_back(client());
                conns.back()->send(write);
                // A half close: the kernel reads the frames and the end together, and the answer
                // still arrives, so no reset cuts the log-in off.
                ::shutdown(conns.back()->fd(), SHUT_WR);
            }
            for (auto& conn : conns) ASSERT_TRUE(conn->closed_within(3s));
        }

        // Per uid what ztlogin heard: 'L' for a log-in, 'S' for a presence change, 'O' for an
        // offline notice.
        std::map<uint32_t, std::string> heard;
        size_t offline = 0;
        // Once every notice is in, a late frame still has a moment to show up.
        for (;;) {
            const auto f = server->read_frame(offline < kRounds * kPerRound ? 3s : 300ms);
            if (!f) break;
            if (commandOf(*f) == login_cmd) heard[rd32(*f, login_uid_at)] += 'L';
            if (commandOf(*f) == cmd::sync_user) heard[rd32(*f, B(2))] += 'S';
            if (commandOf(*f) == cmd::offline) {
                heard[rd32(*f, B(2))] += 'O';
                ++offline;
            }
        }
        int ghosts = 0;
        for (uint32_t uid = first_uid; uid < first_uid + kRounds * kPerRound; ++uid) {
            const std::string& h = heard[uid];
            const bool sound = h == "O" || h == "LO" || (c.presence_change && h == "LSO");
            if (!sound) ++ghosts;
            EXPECT_TRUE(sound) << "uid " << uid << " heard " << h;
        }
        EXPECT_EQ(ghosts, 0) << "of " << kRounds * kPerRound;
        first_uid += kRounds * kPerRound;
    }
}

INSTANTIATE_TEST_SUITE_P(RunModes, LoginRacingItsClose, ::testing::Values(0, 1));

// One write holding a log-in (and a presence change) and then bytes the kernel refuses: the kernel
// closes the connection itself, whatever of the write its processing threads have handled by then,
// and the user must go offline with that close, not at the idle sweep minutes later.
class LoginBeforeARefusedFrame : public KernelTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoginBeforeARefusedFrame, TakesTheUserOfflineAtTheClose) {
    start(GetParam());
    auto server = ztlogin();
    const uint32_t login_cmd = GetParam() == 0 ? cmd::login : cmd::friend_load;
    const size_t login_uid_at = GetParam() == 0 ? B(8) : B(10);
    Bytes bad_marks = testFrame(0);
    bad_marks[5] = 0x00;
    Bytes bad_trailer = testFrame(0);
    bad_trailer.back() = 0x00;
    Bytes length_32768 = testFrame(0);
    length_32768[0] = 0x00;
    length_32768[1] = 0x80;
    struct Case {
        const char* name;
        bool presence_change;
        Bytes refused;
    };
    const Case cases[] = {
        {"junk bytes", true, Bytes(10, 0x41)},
        {"a frame announcing length 5", false, Bytes{5, 0, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0}},
        {"a frame announcing length 9", true, Bytes{9, 0, 0x1C, 0x1D, 0x1E, 0x1F, 0, 0, 0, 0}},
        {"bad mark bytes", false, bad_marks},
        {"a bad trailer", true, bad_trailer},
        {"a frame announcing length 32768", false, length_32768},
    };
    constexpr int kPerCase = 40;
    uint32_t uid = 7000;
    std::map<uint32_t, const Case*> case_of;
    std::vector<std::unique_ptr<WireClient>> conns;
    for (const Case& c : cases) {
        for (int i = 0; i < kPerCase; ++i, ++uid) {
            Bytes write = userLogin(uid, 1);
            if (c.presence_change) {
                const Bytes change = sync_user(cmd::sync_user, uid, 0, 0, 3);
                write.insert(write.end(), change.begin(), change.end());
            }
            write.insert(write.end(), c.refused.begin(), c.refused.end());
            conns.push_back(client());
            conns.back()->send(write);
            case_of[uid] = &c;
        }
    }
    for (auto& conn : conns) ASSERT_TRUE(conn->closed_within(5s));

    // Per uid what ztlogin heard: 'L' log-in, 'S' presence change, 'O' offline notice. The idle
    // sweep keeps its default of minutes, so every notice heard here came with the close.
    std::map<uint32_t, std::string> heard;
    size_t offline = 0;
    const size_t expected = case_of.size();
    for (;;) {
        const auto f = server->read_frame(offline < expected ? 5s : 300ms);
        if (!f) break;
        if (commandOf(*f) == login_cmd) heard[rd32(*f, login_uid_at)] += 'L';
        if (commandOf(*f) == cmd::sync_user) heard[rd32(*f, B(2))] += 'S';
        if (commandOf(*f) == cmd::offline) {
            heard[rd32(*f, B(2))] += 'O';
            ++offline;
        }
    }
    std::map<std::string, int> online_after;
    for (const auto& [u, c] : case_of) {
        const std::string& h = heard[u];
        const bool sound = h == "O" || h == "LO" || (c->presence_change && h == "LSO");
        if (!sound) ++online_after[c->name];
        EXPECT_TRUE(sound) << c->name << ": uid " << u << " heard " << h;
    }
    for (const auto& [name, n] : online_after)
        ADD_FAILURE() << n << " of " << kPerCase << " stayed online after " << name;
}

INSTANTIATE_TEST_SUITE_P(RunModes, LoginBeforeARefusedFrame, ::testing::Values(0, 1));

}  // namespace
}  // namespace kt
