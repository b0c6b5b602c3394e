// Who receives sync_user notices and signals and department notices, in office and customer mode,
// from users, from ztlogin and from the directory peer, whose new-user and department notices are
// also copied to the registered peer.
#include <map>
#include <set>
#include <thread>

#include "kernel_fixture.h"

namespace kt {
namespace {

// kAbsent is never logged in, so it stands for a user with no connection.
constexpr uint32_t kUidA = 5001, kUidB = 5002, kUidC = 5003, kAbsent = 5099;

// The connections that watch each case; A has two, the first of which sends A's frames.
enum Who { kA1, kA2, kB, kC, kPeerF, kPeerD, kZtlogin };
constexpr Who kEveryone[] = {kA1, kA2, kB, kC, kPeerF, kPeerD, kZtlogin};
// Indexed by Who, so the order must match the enum.
constexpr const char* kNames[] = {
    "A's first connection", "A's second connection", "B", "C", "peer_f", "the directory peer", "ztlogin"};
const std::set<Who> kAllUsers = {kA1, kA2, kB, kC};

// from is the connection that sends the frame, and gets lists the connections that must receive
// exactly one unchanged copy of it; every other connection must receive none.
struct Case {
    const char* what;
    Who from;
    uint32_t command;
    uint8_t mode;
    uint32_t uid;
    uint32_t target;
    std::set<Who> gets;
};

// What ztlogin appends to its new-user and department notices; passed on unchanged.
const Bytes kTail = {0x10, 0x20, 0x00, 0x30};

std::set<Who> with(std::set<Who> a, std::initializer_list<Who> more) {
    a.insert(more);
    return a;
}

// Only these commands count as results; echoes and other traffic are skipped, while data_offline
// is counted so that an undelivered notice sent to ztlogin shows up as an unexpected frame.
bool counted(const Bytes& f) {
    const uint32_t c = commandOf(f);
    return c == cmd::sync_user || c == cmd::dept || c == cmd::data_offline;
}

class SyncUserNotices : public KernelTest {
  protected:
    void open(int runmode) {
        start(runmode);
        // ztlogin and both peers connect before the users; A gets two connections so the sender's
        // other connection can be checked apart from the sender.
        conns_[kZtlogin] = ztlogin();
        conns_[kPeerF] = client();
        ASSERT_TRUE(conns_[kPeerF]->register_peer_f());
        conns_[kPeerD] = client();
        conns_[kPeerD]->login_peer_d();
        conns_[kA1] = user(kUidA);
        conns_[kA2] = user(kUidA);
        conns_[kB] = user(kUidB);
        conns_[kC] = user(kUidC);
    }

    // The frames a case may produce that reach the connection before `stop`.
    static bool read_until(WireClient& c, const Bytes& stop, std::vector<Bytes>& out) {
        // Returns false when no frame arrives, which the caller reports as a missing echo or
        // fence.
        for (;;) {
            const auto f = c.read_frame();
            if (!f) return false;
            if (*f == stop) return true;
            if (counted(*f)) out.push_back(*f);
        }
    }

    // Sends the case's frame and returns what each watcher got of it. Frames of one connection are
    // handled in order, so a heartbeat's echo fences what a connection's earlier frames caused; the
    // users and peer_f are fenced by a department notice of the directory peer sent after that.
    std::map<Who, std::vector<Bytes>> run(const Case& c, const Bytes& f, uint32_t fence_stamp) {
        std::map<Who, std::vector<Bytes>> got;
        conns_[c.from]->send(f);
        const Bytes probe = heartbeat(0);
        auto echo_fence = [&](Who w) {
            conns_[w]->send(probe);
            EXPECT_TRUE(read_until(*conns_[w], probe, got[w])) << c.what << ": no echo for " << kNames[w];
        };
        // The sender is fenced first, so its echo arrives only after its case frame has been
        // handled.
        echo_fence(c.from);
        // ztlogin and the directory peer are fenced by their own echoes, skipping whichever one
        // was already fenced as the sender.
        for (const Who w : {kZtlogin, kPeerD})
            if (w != c.from) echo_fence(w);
        // The fence's stamp starts at 0xF0000000, apart from the small case stamps, so it can
        // never equal the case frame.
        const Bytes fence = sync_user(cmd::dept, SyncUser{.stamp = fence_stamp});
        conns_[kPeerD]->send(fence);
        // These five are fenced by the directory peer's department notice, which every case table
        // expects to reach all users and peer_f in every mode.
        for (const Who w : {kA1, kA2, kB, kC, kPeerF})
            EXPECT_TRUE(read_until(*conns_[w], fence, got[w])) << c.what << ": no fence for " << kNames[w];
        return got;
    }

    void check(const std::vector<Case>& cases) {
        // A stamp that grows by one per case makes each case's frame distinct from earlier frames
        // still in flight.
        uint32_t stamp = 1;
        for (const Case& c : cases) {
            const bool from_ztlogin_or_peer = c.from == kZtlogin || c.from == kPeerD;
            // Only frames from ztlogin or the directory peer carry the tail, which must arrive
            // unchanged.
            const Bytes f = sync_user(c.command, SyncUser{.uid = c.uid,
                                                          .target = c.target,
                                                          .stamp = stamp,
                                                          .mode = c.mode,
                                                          .state = 3,
                                                          .name = "Ann",
                                                          .text = "desk 4",
                                                          .tail = from_ztlogin_or_peer ? kTail : Bytes{}});
            auto got = run(c, f, 0xF0000000u + stamp);
            ++stamp;
            for (const Who w : kEveryone) {
                const std::vector<Bytes> expected =
                    c.gets.contains(w) ? std::vector<Bytes>{f} : std::vector<Bytes>{};
                EXPECT_EQ(got[w], expected) << c.what << ", seen by " << kNames[w];
            }
        }
    }

    std::map<Who, std::unique_ptr<WireClient>> conns_;
};

TEST_F(SyncUserNotices, OfficeMode) {
    // Run mode 0 is office mode, where notices go to active users rather than to friends.
    open(0);
    const uint32_t d = cmd::dept, s = cmd::sync_user;
    check({
        {"profile notice 1 from a user: every active user but the sending connection",
         kA1,
         s,
         1,
         kUidA,
         0,
         {kA2, kB, kC}},
        {"profile notice 2 likewise", kA1, s, 2, kUidA, 0, {kA2, kB, kC}},
        {"avatar notice 3: the users, and ztlogin", kA1, s, 3, kUidA, 0, {kA2, kB, kC, kZtlogin}},
        {"new-user notice 4 from a user: every user, the sending connection too", kA1, s, 4, kUidA, 0,
         kAllUsers},
        {"notice 5 likewise", kA1, s, 5, kUidA, 0, kAllUsers},
        {"signal 6: the recipient and the sender's other connections", kA1, s, 6, kUidA, kUidB, {kA2, kB}},
        {"signal 6 to an absent user: no undelivered notice", kA1, s, 6, kUidA, kAbsent, {kA2}},
        {"signal 6 to oneself", kA1, s, 6, kUidA, kUidA, {kA2}},
        {"mode 9 is a plain signal", kA1, s, 9, kUidA, kUidC, {kA2, kC}},
        {"mode 255 is a plain signal", kA1, s, 255, kUidA, kUidB, {kA2, kB}},
        {"department notice from a user", kA1, d, 0, kUidA, 0, kAllUsers},
        {"new-user notice from ztlogin, tail and all", kZtlogin, s, 4, 0, 0, kAllUsers},
        {"profile notice from ztlogin", kZtlogin, s, 1, kUidA, 0, kAllUsers},
        {"avatar notice from ztlogin comes back to it as well", kZtlogin, s, 3, kUidA, 0,
         with(kAllUsers, {kZtlogin})},
        {"department notice from ztlogin is not copied to peer_f", kZtlogin, d, 0, 0, 0, kAllUsers},
        {"department notice from the directory peer is copied to peer_f", kPeerD, d, 0, 0, 0,
         with(kAllUsers, {kPeerF})},
        {"new-user notice 4 from the directory peer is copied to peer_f", kPeerD, s, 4, kUidC, 0,
         with(kAllUsers, {kPeerF})},
        {"notice 5 from the directory peer is copied to peer_f", kPeerD, s, 5, kUidC, 0,
         with(kAllUsers, {kPeerF})},
        {"profile notice from the directory peer is not copied", kPeerD, s, 1, kUidA, 0, kAllUsers},
        {"signal from the directory peer is not copied", kPeerD, s, 6, kUidA, kUidB, {kA1, kA2, kB}},
        {"the directory peer may change another user's presence", kPeerD, s, 0, kUidB, 0, {kZtlogin}},
        {"the directory peer may announce another user's avatar", kPeerD, s, 3, kUidC, 0,
         with(kAllUsers, {kZtlogin})},
        {"peer_f's own new-user notice is not copied back to it", kPeerF, s, 4, 0, 0, kAllUsers},
        {"peer_f's own department notice neither", kPeerF, d, 0, 0, 0, kAllUsers},
    });
}

// Run mode 2 is no office mode, so it behaves as customer mode here.
class SyncUserNoticesToFriends : public SyncUserNotices, public ::testing::WithParamInterface<int> {};

TEST_P(SyncUserNoticesToFriends, CustomerMode) {
    open(GetParam());
    // A's friends are B alone; friend sets are one-sided in the kernel, so B's stays empty.
    conns_[kZtlogin]->send(friend_init(kUidA, false, 1, {kUidB}));
    // The sync makes sure the friend list is in place before the first case is sent.
    ASSERT_TRUE(conns_[kZtlogin]->sync());
    const uint32_t d = cmd::dept, s = cmd::sync_user;
    check({
        {"profile notice 1 reaches the sender's friends only", kA1, s, 1, kUidA, 0, {kB}},
        {"profile notice 2 likewise", kA1, s, 2, kUidA, 0, {kB}},
        {"avatar notice 3: the friends, and ztlogin", kA1, s, 3, kUidA, 0, {kB, kZtlogin}},
        {"a notice of a user without friends reaches nobody", kB, s, 1, kUidB, 0, {}},
        {"new-user notice 4 from a user reaches no user", kA1, s, 4, kUidA, 0, {}},
        {"notice 5 likewise", kA1, s, 5, kUidA, 0, {}},
        {"signal 6 needs no friendship", kA1, s, 6, kUidA, kUidC, {kA2, kC}},
        {"mode 9 is a plain signal", kA1, s, 9, kUidA, kUidB, {kA2, kB}},
        {"new-user notice from ztlogin reaches no user", kZtlogin, s, 4, 0, 0, {}},
        {"profile notice from ztlogin goes to the named user's friends", kZtlogin, s, 1, kUidA, 0, {kB}},
        {"department notice still reaches every user", kZtlogin, d, 0, 0, 0, kAllUsers},
        {"new-user notice 4 from the directory peer reaches peer_f alone", kPeerD, s, 4, 0, 0, {kPeerF}},
        {"notice 5 from the directory peer likewise", kPeerD, s, 5, 0, 0, {kPeerF}},
        {"department notice from the directory peer: every user and peer_f", kPeerD, d, 0, 0, 0,
         with(kAllUsers, {kPeerF})},
    });
}

// Both non-office run modes must give the same delivery.
INSTANTIATE_TEST_SUITE_P(RunModes, SyncUserNoticesToFriends, ::testing::Values(1, 2));

TEST_F(KernelTest, NoticesReachActiveConnectionsOnly) {
    // With an 800 ms window, the one-second sleep below leaves every user inactive until its next
    // frame.
    start(0, {{"ZTKERNEL_ACTIVE_WINDOW_MS", "800"}});
    auto server = ztlogin();
    auto stale = user(kUidC);
    auto sender = user(kUidA);
    auto lively = user(kUidB);
    std::this_thread::sleep_for(1000ms);
    // Only the sender and lively are made active again; stale stays outside the window, so none of
    // the notices reach it.
    ASSERT_TRUE(sender->sync(kUidA));
    ASSERT_TRUE(lively->sync(kUidB));
    const Bytes profile = sync_user(cmd::sync_user, kUidA, 0, 1);
    const Bytes new_user = sync_user(cmd::sync_user, 0, 0, 4);
    const Bytes dept = sync_user(cmd::dept, 0, 0, 0);
    const Bytes signal = sync_user(cmd::sync_user, kUidA, kUidC, 6);
    // Each sender's frames are handled before the next sender's, so they arrive in this order.
    sender->send(profile);
    ASSERT_TRUE(sender->sync(kUidA));
    server->send(new_user);
    server->send(dept);
    ASSERT_TRUE(server->sync());
    sender->send(signal);
    EXPECT_EQ(lively->read_command(cmd::sync_user), profile);
    EXPECT_EQ(lively->read_command(cmd::sync_user), new_user);
    EXPECT_EQ(lively->read_command(cmd::dept), dept);
    EXPECT_TRUE(stale->never_gets(cmd::sync_user, 300ms));
    EXPECT_TRUE(stale->never_gets(cmd::dept, 100ms));
    // The signal to the inactive user C must not come back to ztlogin as an undelivered notice.
    EXPECT_TRUE(server->never_gets(cmd::data_offline, 100ms));
}

}  // namespace
}  // namespace kt
