// The two special peers of the real kernel: the directory peer's log-in, the peer registered for
// its copies, and what replacing or closing either does.
#include <chrono>

#include "kernel_fixture.h"

namespace kt {
namespace {

bool names_uid(const Bytes& broadcast, uint32_t uid) {
    for (const auto& e : states_of(broadcast))
        if (e.first == uid) return true;
    return false;
}

// True when no frame of the command with the uid at the body offset arrives within the span;
// frames about other users may still come in.
bool never_names(WireClient& c, uint32_t command, size_t offset, uint32_t uid,
                 std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return true;
        const auto f = c.read_command(command, left);
        if (!f) return true;
        if (rd32(*f, B(offset)) == uid) return false;
    }
}

class DirectoryPeerLogin : public KernelTest, public ::testing::WithParamInterface<int> {};

TEST_P(DirectoryPeerLogin, IsHeldUnansweredAndIsNoUser) {
    start(GetParam());
    auto server = ztlogin();
    constexpr uint32_t kCarried = 5300;
    auto observer = user(5301);
    // Were the peer taken for the user it names, this friend would hear of it in customer mode.
    server->send(friend_update(kCarried, true, false, "", {5301}));
    ASSERT_TRUE(server->sync());

    auto peer = client();
    peer->send(peerLogin(kCarried));
    EXPECT_TRUE(peer->quiet_for(300ms)) << "a peer log-in is not answered";
    // Its slot keeps it, so it outlives the frame that no list took.
    EXPECT_TRUE(peer->sync());
    EXPECT_TRUE(never_names(*server, cmd::login, 8, kCarried, 300ms)) << "copied as a user log-in";
    EXPECT_TRUE(never_names(*server, cmd::friend_load, 10, kCarried, 100ms)) << "friend list asked for";

    peer.reset();
    EXPECT_TRUE(server->never_gets(cmd::offline, 600ms)) << "closing the peer is no user going offline";
    for (auto f = observer->read_command(cmd::broadcast, 300ms); f;
         f = observer->read_command(cmd::broadcast, 300ms))
        EXPECT_FALSE(names_uid(*f, kCarried));
}

INSTANTIATE_TEST_SUITE_P(RunModes, DirectoryPeerLogin, ::testing::Values(0, 1));

TEST_F(KernelTest, ReplacedPeersAreLetGoAndCopiesGoToTheLatest) {
    start(0);
    auto server = ztlogin();
    auto first_f = client();
    ASSERT_TRUE(first_f->register_peer_f());
    auto first_d = client();
    first_d->login_peer_d();
    const Bytes dept = sync_user(cmd::dept, SyncUser{.stamp = 1});
    first_d->send(dept);
    EXPECT_EQ(first_f->read_command(cmd::dept), dept);

    auto second_f = client();
    ASSERT_TRUE(second_f->register_peer_f());
    // Nothing but its slot held the first one.
    EXPECT_TRUE(first_f->closed_within(2s));
    const Bytes new_user = sync_user(cmd::sync_user, SyncUser{.stamp = 2, .mode = 4});
    first_d->send(new_user);
    EXPECT_EQ(second_f->read_command(cmd::sync_user), new_user);

    auto second_d = client();
    second_d->login_peer_d();
    EXPECT_TRUE(first_d->closed_within(2s));
    const Bytes notice = sync_user(cmd::sync_user, SyncUser{.stamp = 3, .mode = 5});
    second_d->send(notice);
    EXPECT_EQ(second_f->read_command(cmd::sync_user), notice);
    EXPECT_TRUE(server->never_gets(cmd::offline, 300ms));
}

TEST_F(KernelTest, ClosedPeersLeaveTheirSlotsEmptyForTheNext) {
    start(0);
    auto server = ztlogin();
    auto observer = user(5401);
    auto peer_f = client();
    ASSERT_TRUE(peer_f->register_peer_f());
    auto peer_d = client();
    peer_d->login_peer_d();
    peer_d.reset();
    ASSERT_TRUE(server->sync());

    auto next_d = client();
    next_d->login_peer_d();
    const Bytes dept = sync_user(cmd::dept, SyncUser{.stamp = 2});
    next_d->send(dept);
    EXPECT_EQ(peer_f->read_command(cmd::dept), dept);
    EXPECT_EQ(observer->read_command(cmd::dept), dept);

    // With peer_f gone the notice still reaches the users; the next peer_f gets the next copy.
    peer_f.reset();
    ASSERT_TRUE(server->sync());
    const Bytes unheard = sync_user(cmd::dept, SyncUser{.stamp = 3});
    next_d->send(unheard);
    EXPECT_EQ(observer->read_command(cmd::dept), unheard);
    auto next_f = client();
    ASSERT_TRUE(next_f->register_peer_f());
    const Bytes heard = sync_user(cmd::sync_user, SyncUser{.stamp = 4, .mode = 4});
    next_d->send(heard);
    EXPECT_EQ(next_f->read_command(cmd::sync_user), heard);
    EXPECT_TRUE(server->never_gets(cmd::offline, 300ms));
}

}  // namespace
}  // namespace kt
