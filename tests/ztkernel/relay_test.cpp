// Message relays, group member requests, status reports, market frames and the group and user
// synchronisation commands of the real kernel.
#include <thread>

#include "kernel_fixture.h"
#include "protocol/ptl_message_status.h"

namespace kt {
namespace {

// Each test starts the kernel with start(0) and opens one ztlogin link, server_. Server-only
// commands are sent over it and the kernel's notices to ztlogin are read back from it.
class KernelRelay : public KernelTest {
  protected:
    void SetUp() override {
        start(0);
        server_ = ztlogin();
    }
    std::unique_ptr<WireClient> server_;
};

TEST_F(KernelRelay, DirectMessageReachesEveryActiveConnectionButThePostingOne) {
    auto r1 = user(2001);
    auto r2 = user(2001);
    uint32_t posting_id = 0;
    // Passing &posting_id gets back this connection's id, which the message names as its
    // socket_id.
    auto s1 = user(2002, &posting_id);
    auto s2 = user(2002);
    auto bystander = user(2003);
    // The sender uid 2002 has two connections. Only s1, named by socket_id, must be skipped, while
    // s2 still gets the copy.
    const Message m{.socket_id = posting_id, .send_uid = 2002, .recv_uid = 2001};
    server_->send(data_server(m));
    const Bytes expected = data_client(m);
    EXPECT_EQ(r1->read_command(cmd::data), expected);
    EXPECT_EQ(r2->read_command(cmd::data), expected);
    EXPECT_EQ(s2->read_command(cmd::data), expected);
    // The longest wait comes first, so the shorter waits that follow still run after the kernel
    // has had time to deliver.
    EXPECT_TRUE(s1->never_gets(cmd::data, 300ms));
    EXPECT_TRUE(bystander->never_gets(cmd::data, 100ms));
    // The recipient is online, so no offline notice may reach ztlogin.
    EXPECT_TRUE(server_->never_gets(cmd::data_offline, 100ms));
}

TEST_F(KernelRelay, MessageToOneselfSkipsOnlyThePostingConnection) {
    uint32_t posting_id = 0;
    auto a = user(2101, &posting_id);
    auto b = user(2101);
    const Message m{.socket_id = posting_id, .send_uid = 2101, .recv_uid = 2101};
    server_->send(data_server(m));
    EXPECT_EQ(b->read_command(cmd::data), data_client(m));
    EXPECT_TRUE(a->never_gets(cmd::data, 300ms));
    EXPECT_TRUE(server_->never_gets(cmd::data_offline, 100ms));
}

TEST_F(KernelRelay, OfflineRecipientGivesExactlyOneNoticeToTheSendingZtlogin) {
    // A second ztlogin link is opened so the test can show the offline notice goes only to the
    // link the message came on.
    auto other_server = ztlogin(4343);
    auto s2 = user(2202);
    const Message m{.send_uid = 2202, .recv_uid = 2201, .action = 6, .pushtext = "you have mail"};
    server_->send(data_server(m));
    EXPECT_EQ(server_->read_command(cmd::data_offline), data_offline(m));
    // After the first notice, a second must not follow.
    EXPECT_TRUE(server_->never_gets(cmd::data_offline, 300ms));
    EXPECT_TRUE(other_server->never_gets(cmd::data_offline, 100ms));
    // The sender's other connections still get the message.
    EXPECT_EQ(s2->read_command(cmd::data), data_client(m));
}

TEST_F(KernelRelay, OverlongContentIsCutAtACharacterBoundaryAndTheFrameStaysValid) {
    auto r = user(2301);
    Message m{.send_uid = 2302, .recv_uid = 2301};
    m.content.clear();
    while (m.content.size() < 8180) m.content += "\xE4\xBD\xA0";  // three-byte characters
    server_->send(data_server(m));
    const auto f = r->read_command(cmd::data);
    ASSERT_TRUE(f);
    EXPECT_LE(f->size(), 8192u);
    EXPECT_EQ(Bytes(f->end() - 4, f->end()), (Bytes{0x1F, 0x1E, 0x1D, 0x1C}));
    // The content starts at body offset 50, and the byte before the 4-byte trailer is checked to
    // be 0 on the next line, so the delivered text lies between them.
    const std::string delivered(f->begin() + B(50), f->end() - 5);
    EXPECT_EQ(f->at(f->size() - 5), 0);
    // A length that is a multiple of 3 shows the cut never splits a three-byte character.
    EXPECT_EQ(delivered.size() % 3, 0u);
    EXPECT_EQ(m.content.compare(0, delivered.size(), delivered), 0);
    EXPECT_LT(delivered.size(), m.content.size());
}

TEST_F(KernelRelay, GroupMessageToAnUncachedGroupAsksOnceThenReachesUnmutedMembers) {
    uint32_t posting_id = 0;
    auto sender = user(2400, &posting_id);
    auto a = user(2401);
    auto b = user(2402);
    auto muted = user(2403);
    const Message m{.socket_id = posting_id, .gid = 77, .send_uid = 2400};
    server_->send(data_server(m));
    const auto request = server_->read_command(cmd::member_request);
    ASSERT_TRUE(request);
    const Bytes enclosed = data_client(m);
    FrameWriter expected;
    // The expected request carries the gid, the sender, the posting connection, a flag of 1 and
    // then the length-prefixed client frame. The notice test expects a flag of 0 here.
    expected.u16(200)
        .u32(77)
        .u32(2400)
        .u32(posting_id)
        .u8(1)
        .u16(static_cast<uint16_t>(enclosed.size()))
        .raw(enclosed);
    EXPECT_EQ(*request, frame(cmd::member_request, expected));
    // Only one request may be made for the first message.
    EXPECT_TRUE(server_->never_gets(cmd::member_request, 300ms));

    // The answer lists the sender and marks 2403 as muted.
    server_->send(member_answer(*request, {2400, 2401, 2402, 2403}, {2403}));
    EXPECT_EQ(a->read_command(cmd::data), enclosed);
    EXPECT_EQ(b->read_command(cmd::data), enclosed);
    EXPECT_TRUE(muted->never_gets(cmd::data, 300ms));
    // The sender's posting connection is skipped, as in the direct case.
    EXPECT_TRUE(sender->never_gets(cmd::data, 100ms));

    // Now cached: delivered at once, no second request.
    const Message next{.client_mid = 12, .gid = 77, .send_uid = 2401, .content = "again"};
    server_->send(data_server(next));
    EXPECT_EQ(b->read_command(cmd::data), data_client(next));
    EXPECT_EQ(sender->read_command(cmd::data), data_client(next));
    EXPECT_TRUE(server_->never_gets(cmd::member_request, 300ms));
    EXPECT_TRUE(muted->never_gets(cmd::data, 100ms));
}

// Each frame here is valid in layout but comes in on a user connection instead of a ztlogin link,
// and every effect it could have is checked to be absent.
TEST_F(KernelRelay, ServerOnlyCommandsAreIgnoredFromAUserConnection) {
    auto recipient = user(2501);
    uint32_t id = 0;
    auto intruder = user(2502, &id);
    const Message m{.send_uid = 2502, .recv_uid = 2501};
    const Bytes data = data_server(m);
    intruder->send(data);
    intruder->send(data_bridge(0, 0, 2502, 2501, data_client(m)));
    FrameWriter request;
    request.u16(200)
        .u32(78)
        .u32(2502)
        .u32(0)
        .u8(1)
        .u16(static_cast<uint16_t>(data_client(m).size()))
        .raw(data_client(m));
    intruder->send(member_answer(frame(cmd::member_request, request), {2501}, {}));
    intruder->send(friend_init(2501, true, 1, {2502}));
    intruder->send(friend_update(2501, true, true, "x", {2502}));
    // The intruder's sync must still succeed after the five frames.
    EXPECT_TRUE(intruder->sync(2502));
    EXPECT_TRUE(recipient->never_gets(cmd::data, 400ms));
    // A friend_update from ztlogin sends a market_response notice to the listed users, as the last
    // test shows; none may come from this one.
    EXPECT_TRUE(intruder->never_gets(cmd::market_response, 100ms));
    EXPECT_TRUE(server_->never_gets(cmd::data_offline, 100ms));
}

TEST_F(KernelRelay, DataBridgeRelaysTheEnclosedFrameWithoutANotice) {
    auto r = user(2601);
    // The enclosed frame uses a command number of its own and is relayed byte for byte.
    const Bytes action = frame(20230609, FrameWriter().u16(200).u32(2602).u32(0).u64(5).u32(2602).u32(2601));
    server_->send(data_bridge(0, 0, 2602, 2601, action));
    EXPECT_EQ(r->read_command(20230609), action);
    // The recipient 2699 has no connection, and a bridged frame must not produce an offline
    // notice.
    server_->send(data_bridge(0, 0, 2602, 2699, action));
    EXPECT_TRUE(server_->never_gets(cmd::data_offline, 300ms));
}

TEST_F(KernelRelay, ReadReportReachesEveryListedUserOnce) {
    auto reporter = user(2700);
    auto x1 = user(2701);
    auto x2 = user(2701);
    auto y = user(2702);
    // 2701 is listed twice, with mids 1 and 2, and has two connections, yet each connection must
    // get the report once.
    const Bytes report = status_report(2700, MESSAGE_STATUS_READ, {{1, 2701}, {2, 2701}, {3, 2702}});
    reporter->send(report);
    EXPECT_EQ(server_->read_command(cmd::status_report), report);
    for (auto* c : {x1.get(), x2.get(), y.get()}) {
        EXPECT_EQ(c->read_command(cmd::status_report), report);
        EXPECT_TRUE(c->never_gets(cmd::status_report, 200ms)) << "sent twice";
    }
    // A delivery report only goes to ztlogin.
    const Bytes delivered = status_report(2700, MESSAGE_STATUS_DELIVERED, {{1, 2701}});
    reporter->send(delivered);
    EXPECT_EQ(server_->read_command(cmd::status_report), delivered);
    EXPECT_TRUE(x1->never_gets(cmd::status_report, 300ms));
    // A report in another user's name is ignored.
    reporter->send(status_report(2799, MESSAGE_STATUS_READ, {{1, 2701}}));
    EXPECT_TRUE(server_->never_gets(cmd::status_report, 300ms));
    EXPECT_TRUE(x1->never_gets(cmd::status_report, 100ms));
}

TEST_F(KernelRelay, SyncGroupOperationsKeepTheCacheInStep) {
    uint32_t actor_id = 0;
    auto actor = user(2800, &actor_id);
    auto a = user(2801);
    auto b = user(2802);
    // Operation 5 creates the group with exactly the listed members and tells them.
    const Bytes create = sync_group(2800, 88, 2800, 5, {2800, 2801, 2802});
    actor->send(create);
    EXPECT_EQ(a->read_command(cmd::sync_group), create);
    EXPECT_EQ(b->read_command(cmd::sync_group), create);
    // The actor's own connection does not get its own create notice back.
    EXPECT_TRUE(actor->never_gets(cmd::sync_group, 200ms));

    const Message m{.gid = 88, .send_uid = 2800};
    server_->send(data_server(m));
    EXPECT_EQ(a->read_command(cmd::data), data_client(m));
    EXPECT_EQ(b->read_command(cmd::data), data_client(m));
    // Op 5 filled the cache, so the message is delivered without asking ztlogin.
    EXPECT_TRUE(server_->never_gets(cmd::member_request, 200ms));

    // Rule 2 mutes: no more messages, but group notices still arrive.
    actor->send(sync_group_rule(2800, 88, 2802, 2));
    // The actor's sync must succeed before ztlogin sends the next message on the other link.
    ASSERT_TRUE(actor->sync(2800));
    server_->send(data_server(m));
    EXPECT_EQ(a->read_command(cmd::data), data_client(m));
    EXPECT_TRUE(b->never_gets(cmd::data, 300ms));
    // This notice lists no uids and uses other = 0, yet the muted b still receives it.
    const Bytes notice = sync_group(2800, 88, 0, 2, {});
    actor->send(notice);
    EXPECT_EQ(b->read_command(cmd::sync_group), notice);
    EXPECT_EQ(a->read_command(cmd::sync_group), notice);

    // Removing every member drops the group: the next message asks ztlogin again.
    const Bytes remove = sync_group(2800, 88, 0, 1, {2800, 2801, 2802});
    actor->send(remove);
    EXPECT_EQ(a->read_command(cmd::sync_group), remove);
    EXPECT_TRUE(actor->never_gets(cmd::sync_group, 200ms)) << "the actor's own connection is skipped";
    server_->send(data_server(m));
    // The group left the cache, so this message triggers a new member request.
    EXPECT_TRUE(server_->read_command(cmd::member_request));

    // Operation 0 on an uncached group changes no cache but tells the listed users.
    const Bytes add = sync_group(2800, 89, 0, 0, {2801});
    actor->send(add);
    EXPECT_EQ(a->read_command(cmd::sync_group), add);
    server_->send(data_server(Message{.gid = 89, .send_uid = 2800}));
    EXPECT_TRUE(server_->read_command(cmd::member_request));
}

// A link's burst is handled in runs whose output goes out at the end of each run: every frame
// must still arrive, once, in the order the link sent it, across the runs' boundaries too.
TEST_F(KernelRelay, BurstOfGroupAndDirectMessagesArrivesWholeAndInOrder) {
    uint32_t actor_id = 0;
    auto actor = user(2850, &actor_id);
    auto a = user(2851);
    auto b = user(2852);
    actor->send(sync_group(2850, 86, 2850, 5, {2850, 2851, 2852}));
    ASSERT_TRUE(a->read_command(cmd::sync_group));
    ASSERT_TRUE(b->read_command(cmd::sync_group));

    Bytes burst;
    std::vector<Bytes> to_a;
    std::vector<Bytes> to_b;
    // Group messages run for i = 0 to 69, and a direct message is added when i is 0, 3, ..., 69,
    // which is 24 more. So a expects 94 frames in this interleaved order and b expects 70.
    for (uint32_t i = 0; i < 70; ++i) {
        const Message group{.client_mid = 100 + i, .socket_id = actor_id, .gid = 86, .send_uid = 2850};
        const Bytes sent = data_server(group);
        burst.insert(burst.end(), sent.begin(), sent.end());
        to_a.push_back(data_client(group));
        to_b.push_back(data_client(group));
        if (i % 3 == 0) {
            // The sender 2859 has no connection and socket_id is 0, so only a receives this
            // message.
            const Message direct{.client_mid = 500 + i, .send_uid = 2859, .recv_uid = 2851};
            const Bytes one = data_server(direct);
            burst.insert(burst.end(), one.begin(), one.end());
            to_a.push_back(data_client(direct));
        }
    }
    server_->send(burst);
    for (size_t i = 0; i < to_a.size(); ++i) ASSERT_EQ(a->read_command(cmd::data), to_a[i]) << i;
    for (size_t i = 0; i < to_b.size(); ++i) ASSERT_EQ(b->read_command(cmd::data), to_b[i]) << i;
    EXPECT_TRUE(a->never_gets(cmd::data, 200ms));
    EXPECT_TRUE(b->never_gets(cmd::data, 100ms));
    // Every group message names the actor's connection as its socket_id, so the actor gets none of
    // them.
    EXPECT_TRUE(actor->never_gets(cmd::data, 100ms));
}

TEST_F(KernelRelay, GroupNoticeToAnUncachedGroupReachesAllMembersThroughTheAnswer) {
    uint32_t actor_id = 0;
    auto actor = user(2900, &actor_id);
    auto muted = user(2901);
    const Bytes notice = sync_group(2900, 90, 0, 3, {});
    actor->send(notice);
    const auto request = server_->read_command(cmd::member_request);
    ASSERT_TRUE(request);
    // The flag at body offset 14 is 0 for a notice; for a message the request carries 1.
    EXPECT_EQ(request->at(B(14)), 0);  // a notice, not a message
    server_->send(member_answer(*request, {2900, 2901}, {2901}));
    // Muting stops messages but not notices, so the muted member still gets it once the answer
    // arrives. The actor's own connection is skipped.
    EXPECT_EQ(muted->read_command(cmd::sync_group), notice);
    EXPECT_TRUE(actor->never_gets(cmd::sync_group, 300ms));
}

TEST_F(KernelRelay, StampedSignalsCountUpAndEchoWithMode9) {
    auto sender = user(3000);
    auto recipient = user(3001);
    sender->send(sync_user(cmd::sync_user, 3000, 3001, 8));
    const auto echo = sender->read_command(cmd::sync_user);
    const auto relayed = recipient->read_command(cmd::sync_user);
    ASSERT_TRUE(echo && relayed);
    // The first stamped signal gets stamp 1001 both in the echo and in the relayed copy. The
    // echo's mode becomes 9, while the recipient sees the sent mode 8.
    EXPECT_EQ(rd32(*echo, B(10)), 1001u);
    EXPECT_EQ(echo->at(B(17)), 9);
    EXPECT_EQ(rd32(*relayed, B(10)), 1001u);
    EXPECT_EQ(relayed->at(B(17)), 8);
    sender->send(sync_user(cmd::sync_user, 3000, 3001, 7));
    const auto next = recipient->read_command(cmd::sync_user);
    ASSERT_TRUE(next);
    // The next signal gets the following stamp, 1002.
    EXPECT_EQ(rd32(*next, B(10)), 1002u);
}

TEST_F(KernelRelay, DepartmentNoticeReachesEveryActiveUser) {
    auto a = user(3100);
    auto b = user(3101);
    // Sent by ztlogin with both uids 0, and received unchanged by every user connection.
    const Bytes notice = sync_user(cmd::dept, 0, 0, 1);
    server_->send(notice);
    EXPECT_EQ(a->read_command(cmd::dept), notice);
    EXPECT_EQ(b->read_command(cmd::dept), notice);
}

TEST_F(KernelRelay, MarketRequestForAnAbsentUserComesBack) {
    auto present = user(3201);
    // The first uid argument is the one the request is routed to. 3299 has no connection, so the
    // kernel returns the frame unchanged to ztlogin, while the request to 3201 is delivered.
    const Bytes to_absent = market_request(3299, 3201);
    server_->send(to_absent);
    EXPECT_EQ(server_->read_command(cmd::market_request), to_absent);
    const Bytes to_present = market_request(3201, 3299);
    server_->send(to_present);
    EXPECT_EQ(present->read_command(cmd::market_request), to_present);
    EXPECT_TRUE(server_->never_gets(cmd::market_request, 300ms));
}

TEST_F(KernelRelay, FriendChangeSendsNoticesToTheListedUsers) {
    auto listed = user(3301);
    // The list also holds uid 0, which has no connection, beside the listed user 3301.
    server_->send(friend_update(3300, true, true, "newbie", {3301, 0}));
    const auto notice = listed->read_command(cmd::market_response);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, frame(cmd::market_response,
                             FrameWriter().u16(200).u32(0).u32(3301).u32(3300).u8(7).u8(1).str("newbie")));
}

}  // namespace
}  // namespace kt
