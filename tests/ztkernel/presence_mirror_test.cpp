// What the kernel tells its ztlogin servers so that their presence rows agree with its online
// list: after a crash of the kernel, after a link drop, with two servers on one kernel.
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include "kernel_fixture.h"

namespace kt {
namespace {

Bytes offline_of(uint32_t uid) {
    return frame(cmd::offline, FrameWriter().u16(200).u32(uid).u8(0));
}

// What a ztlogin server heard within the span, per uid: the offline notices ('O'), the row writes
// ('W': a log-in copy, a friend-list request or a presence change) and the state of the last write.
struct Heard {
    std::map<uint32_t, std::string> marks;
    std::map<uint32_t, uint8_t> state;
};

Heard listen(WireClient& server, std::chrono::milliseconds span) {
    Heard h;
    const auto deadline = std::chrono::steady_clock::now() + span;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return h;
        const auto f = server.read_frame(left);
        if (!f) return h;
        switch (commandOf(*f)) {
            case cmd::offline:
                h.marks[rd32(*f, B(2))] += 'O';
                break;
            case cmd::login:
                h.marks[rd32(*f, B(8))] += 'W';
                h.state[rd32(*f, B(8))] = (*f)[B(12)];
                break;
            case cmd::friend_load:
                h.marks[rd32(*f, B(10))] += 'W';
                h.state[rd32(*f, B(10))] = (*f)[B(14)];
                break;
            case cmd::sync_user:
                if ((*f)[B(17)] != 0) break;
                h.marks[rd32(*f, B(2))] += 'W';
                h.state[rd32(*f, B(2))] = (*f)[B(18)];
                break;
            default:
                break;
        }
    }
}

class PresenceMirror : public KernelTest, public ::testing::WithParamInterface<int> {
  protected:
    // A ztlogin server whose log-in is sent without waiting, so that nothing it is told is skipped.
    std::unique_ptr<WireClient> server(uint32_t pid) {
        auto c = client();
        c->send(serverLogin(pid, kTestKey));
        return c;
    }
};

// kill -9 under logged-in users: the next instance takes them offline through the first ztlogin
// server that logs in to it, and writes the row of a user who logged in before any server did.
TEST_P(PresenceMirror, KernelRestartedAfterACrashTakesTheOldInstancesUsersOffline) {
    const int port = freePort();
    TempDir dir("ztkernel-crash");
    KernelConfig config = default_config(port, GetParam());
    config.env["ZTKERNEL_PRESENCE_BATCH_MS"] = "200";
    auto kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    port_ = port;

    auto first = server(4242);
    ASSERT_TRUE(first->sync());
    const uint32_t login_cmd = GetParam() == 0 ? cmd::login : cmd::friend_load;
    std::vector<std::unique_ptr<WireClient>> users;
    for (uint32_t uid = 6001; uid <= 6010; ++uid) users.push_back(user(uid));
    for (size_t i = 0; i < users.size(); ++i) ASSERT_TRUE(first->read_command(login_cmd)) << i;

    kernel->signal(SIGKILL);
    ASSERT_TRUE(kernel->wait_exit());
    users.clear();
    first.reset();

    kernel = std::make_unique<KernelProcess>(config, dir);
    ASSERT_TRUE(kernel->wait_started()) << kernel->err();
    // Online before any ztlogin server is: its log-in reaches nobody.
    auto early = user(6100, nullptr, 4);
    auto again = user(6005, nullptr, 2);
    auto next = server(4343);
    const Heard h = listen(*next, 1500ms);
    for (uint32_t uid = 6001; uid <= 6010; ++uid)
        EXPECT_EQ(h.marks.count(uid) ? h.marks.at(uid) : "", uid == 6005 ? "W" : "O") << "uid " << uid;
    EXPECT_EQ(h.marks.count(6100) ? h.marks.at(6100) : "", "W");
    EXPECT_EQ(h.state.count(6100) ? h.state.at(6100) : 0, 4);
    EXPECT_EQ(h.state.count(6005) ? h.state.at(6005) : 0, 2);

    // Told once: a second server hears nothing of it, and when it takes over from the first, only
    // the users online now.
    auto second = server(4444);
    EXPECT_TRUE(listen(*second, 500ms).marks.empty());
    next.reset();
    const Heard t = listen(*second, 1500ms);
    EXPECT_EQ(t.marks.size(), 2u);
    EXPECT_EQ(t.marks.count(6100) ? t.marks.at(6100) : "", "W");
    EXPECT_EQ(t.marks.count(6005) ? t.marks.at(6005) : "", "W");
}

// A link drop while the kernel runs: the server that logs in next hears the users who left
// meanwhile go offline, and the state of every user still connected; nobody connected goes offline.
TEST_P(PresenceMirror, LinkDropTakesNobodyConnectedOffline) {
    start(GetParam());
    auto link = server(4242);
    ASSERT_TRUE(link->sync());
    auto stays = user(6201, nullptr, 1);
    auto leaves = user(6202, nullptr, 1);
    ASSERT_TRUE(link->sync());
    link.reset();

    leaves.reset();
    stays->send(sync_user(cmd::sync_user, 6201, 0, 0, 5));
    ASSERT_TRUE(stays->sync());
    auto back = server(4242);
    const Heard h = listen(*back, 1500ms);
    EXPECT_EQ(h.marks.count(6201) ? h.marks.at(6201) : "", "W");
    EXPECT_EQ(h.state.count(6201) ? h.state.at(6201) : 0, 5);
    EXPECT_EQ(h.marks.count(6202) ? h.marks.at(6202) : "", "O");

    stays.reset();
    EXPECT_EQ(back->read_command(cmd::offline), offline_of(6201));
}

// Two ztlogin servers on one kernel: presence goes to one of them, in order, and when that one
// drops the other is told the whole online list and takes over; nobody connected goes offline.
TEST_P(PresenceMirror, SecondServerTakesOverThePresenceOfTheFirst) {
    start(GetParam());
    auto a = server(4242);
    ASSERT_TRUE(a->sync());
    auto b = server(4343);
    ASSERT_TRUE(b->sync());
    std::vector<std::unique_ptr<WireClient>> users;
    for (uint32_t uid = 6301; uid <= 6320; ++uid) users.push_back(user(uid, nullptr, 3));
    users.front()->send(sync_user(cmd::sync_user, 6301, 0, 0, 6));
    ASSERT_TRUE(users.front()->sync());
    const Heard on_a = listen(*a, 500ms);
    EXPECT_EQ(on_a.marks.size(), 20u);
    EXPECT_EQ(on_a.state.count(6301) ? on_a.state.at(6301) : 0, 6);
    EXPECT_TRUE(listen(*b, 300ms).marks.empty()) << "presence split over both servers";

    a.reset();
    const Heard on_b = listen(*b, 1500ms);
    for (uint32_t uid = 6301; uid <= 6320; ++uid)
        EXPECT_EQ(on_b.marks.count(uid) ? on_b.marks.at(uid) : "", "W") << "uid " << uid;
    EXPECT_EQ(on_b.state.count(6301) ? on_b.state.at(6301) : 0, 6);
    EXPECT_EQ(on_b.state.count(6302) ? on_b.state.at(6302) : 0, 3);
    users.front().reset();
    EXPECT_EQ(b->read_command(cmd::offline), offline_of(6301));
}

INSTANTIATE_TEST_SUITE_P(RunModes, PresenceMirror, ::testing::Values(0, 1));

}  // namespace
}  // namespace kt
