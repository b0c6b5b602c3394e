// The node list on its own: registration, lookups, removal and the sweep.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "ztrepeater/rpt_node_list.h"

namespace {

// Builds a template node the way a connection handler would. A server keeps viewer_in at -1, while
// a viewer uses its own socket for both viewer_in and viewer_out. snprintf cuts the address to the
// ip buffer and ends it with a NUL. The unique_ptr dies at the end of each call's full expression,
// so the tests only use the node the list hands back.
std::unique_ptr<tag_vnc_node> makeTmpl(int64_t id, const char* ip, bool server, int sock) {
    auto t = std::make_unique<tag_vnc_node>();
    t->id = id;
    t->is_server = server;
    t->sock = sock;
    t->viewer_in = server ? -1 : sock;
    t->viewer_out = t->viewer_in;
    std::snprintf(t->ip, sizeof(t->ip), "%s", ip);
    return t;
}

// A second Add_server with the same id and address returns the node already stored, reports
// created as false and leaves one server listed.
TEST(NodeList, SameIdTwiceFromSameAddressGivesSameNode) {
    Trpt_node_list list;
    bool created = false;
    const auto first = list.Add_server(*makeTmpl(5, "10.0.0.1", true, -1), &created);
    EXPECT_TRUE(created);
    const auto second = list.Add_server(*makeTmpl(5, "10.0.0.1", true, -1), &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->id, 5);
    EXPECT_EQ(list.Server_count(), 1u);
}

// The same id from another address returns the stored node with its id rewritten to
// kClaimedElsewhere. The map still keys it by 5, so a lookup by the marker finds nothing, and
// removal by the node itself still takes it out.
TEST(NodeList, SameIdFromOtherAddressMarksStoredNode) {
    Trpt_node_list list;
    const auto first = list.Add_server(*makeTmpl(5, "10.0.0.1", true, -1));
    const auto second = list.Add_server(*makeTmpl(5, "10.0.0.2", true, -1));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->id, tag_vnc_node::kClaimedElsewhere);
    EXPECT_EQ(list.Find_server(5), first);  // still under its old key
    EXPECT_EQ(list.Find_server(tag_vnc_node::kClaimedElsewhere), nullptr);
    EXPECT_TRUE(list.Remove_node(first));
    EXPECT_EQ(list.Server_count(), 0u);
}

// Servers and viewers are kept apart, so id 7 exists once in each. Remove_node by id and kind
// takes out only the matching side's entry, removing an absent id changes nothing, and Clean_list
// empties the viewer side as well.
TEST(NodeList, ServersAndViewersLiveInSeparateMaps) {
    Trpt_node_list list;
    const auto server = list.Add_server(*makeTmpl(7, "10.0.0.1", true, -1));
    const auto viewer = list.Add_client(*makeTmpl(7, "10.0.0.1", false, -1));
    EXPECT_NE(server, viewer);
    EXPECT_TRUE(server->is_server);
    EXPECT_FALSE(viewer->is_server);
    EXPECT_EQ(list.Find_server(7), server);
    EXPECT_EQ(list.Find_client(7), viewer);
    EXPECT_EQ(list.Find_client(8), nullptr);
    list.Remove_node(7, true);
    EXPECT_EQ(list.Find_server(7), nullptr);
    EXPECT_EQ(list.Find_client(7), viewer);
    list.Remove_node(123, false);  // absent: nothing
    list.Clean_list();
    EXPECT_EQ(list.Client_count(), 0u);
}

// Removal by node only succeeds when the stored entry is that very node. After id 3 was removed
// and added again, removing the old node returns false and the replacement stays listed.
TEST(NodeList, RemoveByNodeLeavesAReplacementAlone) {
    Trpt_node_list list;
    const auto old_node = list.Add_client(*makeTmpl(3, "10.0.0.1", false, -1));
    list.Remove_node(3, false);
    const auto replacement = list.Add_client(*makeTmpl(3, "10.0.0.1", false, -1));
    EXPECT_FALSE(list.Remove_node(old_node));
    EXPECT_EQ(list.Find_client(3), replacement);
}

// Traces a full pairing. A lone viewer waits and is busy, and registering the same viewer again is
// refused. A server of that id then pairs with it, taking its own socket 42 as sock and the
// viewer's 41 as viewer_in and viewer_out.
TEST(NodeList, RegisterPairsWithWaitingPartnerOrWaits) {
    Trpt_node_list list;
    auto viewer_tmpl = makeTmpl(9, "10.0.0.1", false, 41);
    const auto viewer = list.Register(*viewer_tmpl, nullptr);
    ASSERT_EQ(viewer.outcome, Trpt_node_list::Outcome::waiting);
    EXPECT_TRUE(viewer.node->busy);

    const auto again = list.Register(*viewer_tmpl, nullptr);
    EXPECT_EQ(again.outcome, Trpt_node_list::Outcome::refused);

    const auto server = list.Register(*makeTmpl(9, "10.0.0.2", true, 42), nullptr);
    ASSERT_EQ(server.outcome, Trpt_node_list::Outcome::paired);
    EXPECT_EQ(server.partner, viewer.node);
    EXPECT_TRUE(server.node->paired);
    EXPECT_TRUE(viewer.node->paired);
    EXPECT_EQ(server.node->sock, 42);
    EXPECT_EQ(server.node->viewer_in, 41);
    EXPECT_EQ(server.node->viewer_out, 41);
    EXPECT_EQ(viewer.node->peer, server.node);

    // The waiting thread sees the pairing and lets go; the relay may then start.
    EXPECT_EQ(list.Check_wait(viewer.node, true), Trpt_node_list::Wait_state::paired);
    EXPECT_FALSE(viewer.node->busy);
    // Wait_handoff comes before Finish_relay, which takes both nodes out of the list and clears
    // their peers; the handles from Register still reach the nodes afterwards.
    list.Wait_handoff(viewer.node);
    list.Finish_relay(server.node);
    EXPECT_EQ(list.Server_count(), 0u);
    EXPECT_EQ(list.Client_count(), 0u);
    EXPECT_EQ(server.node->peer, nullptr);
    EXPECT_EQ(viewer.node->peer, nullptr);
}

// Whichever side arrives second, the paired node carries the server's socket as sock and the
// viewer's socket as viewer_in. Here the viewer's node takes 51 from the waiting server and keeps
// its own 52.
TEST(NodeList, ViewerArrivingTakesTheWaitingServersSocket) {
    Trpt_node_list list;
    const auto server = list.Register(*makeTmpl(4, "10.0.0.1", true, 51), nullptr);
    const auto viewer = list.Register(*makeTmpl(4, "10.0.0.1", false, 52), nullptr);
    ASSERT_EQ(viewer.outcome, Trpt_node_list::Outcome::paired);
    EXPECT_EQ(viewer.node->sock, 51);
    EXPECT_EQ(viewer.node->viewer_in, 52);
}

// Check_wait reports ended when its second argument is false, or once a server of the same id from
// another address has marked the node claimed elsewhere. Finish_wait then returns true and drops
// the node.
TEST(NodeList, WaitEndsWhenStoppedOrClaimedElsewhere) {
    Trpt_node_list list;
    const auto reg = list.Register(*makeTmpl(6, "10.0.0.1", true, -1), nullptr);
    EXPECT_EQ(list.Check_wait(reg.node, true), Trpt_node_list::Wait_state::waiting);
    EXPECT_EQ(list.Check_wait(reg.node, false), Trpt_node_list::Wait_state::ended);
    list.Add_server(*makeTmpl(6, "10.0.0.9", true, -1));
    EXPECT_EQ(list.Check_wait(reg.node, true), Trpt_node_list::Wait_state::ended);
    EXPECT_TRUE(list.Finish_wait(reg.node));
    EXPECT_EQ(list.Server_count(), 0u);
}

// The viewer pairs after the server began waiting but before Finish_wait. So Finish_wait returns
// false and leaves the node listed for the relay.
TEST(NodeList, FinishWaitAfterLatePairingKeepsTheSocketForTheRelay) {
    Trpt_node_list list;
    const auto server = list.Register(*makeTmpl(2, "10.0.0.1", true, -1), nullptr);
    list.Register(*makeTmpl(2, "10.0.0.1", false, -1), nullptr);
    EXPECT_FALSE(list.Finish_wait(server.node));
    EXPECT_EQ(list.Server_count(), 1u);
}

// Ages are now minus tick in unsigned 32-bit arithmetic. old_node's tick wraps to 4258972295, an
// age of 36000001 over the 36000000 limit, so it is dropped. edge sits exactly at the limit and
// stays, and nodes with id 0 or already paired are kept whatever their age.
TEST(NodeList, SweepDropsOnlyExpiredUnpairedNodesWithId) {
    Trpt_node_list list;
    const uint32_t max_age = 36000000;
    const auto old_node = list.Add_server(*makeTmpl(1, "10.0.0.1", true, -1));
    const auto edge = list.Add_server(*makeTmpl(2, "10.0.0.1", true, -1));
    const auto zero = list.Add_client(*makeTmpl(0, "10.0.0.1", false, -1));
    const auto paired = list.Add_client(*makeTmpl(3, "10.0.0.1", false, -1));
    paired->paired = true;
    const uint32_t now = 5000;  // the ticks wrap around 2^32
    old_node->tick = now - max_age - 1;
    edge->tick = now - max_age;
    zero->tick = now - max_age - 100;
    paired->tick = now - max_age - 100;
    EXPECT_EQ(list.Sweep(now, max_age), 1u);
    EXPECT_EQ(list.Find_server(1), nullptr);
    EXPECT_EQ(list.Find_server(2), edge);
    EXPECT_EQ(list.Find_client(0), zero);
    EXPECT_EQ(list.Find_client(3), paired);
}

// A node still held by its waiting thread is counted by Sweep but only has its socket shut down.
// The far end of the socket pair sees this as end of stream, a recv of 0.
TEST(NodeList, SweepOfAWaitedNodeOnlyShutsItsSocket) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Trpt_node_list list;
    const auto reg = list.Register(*makeTmpl(8, "10.0.0.1", false, pair[0]), nullptr);
    ASSERT_TRUE(reg.node->busy);
    reg.node->tick = 0;
    EXPECT_EQ(list.Sweep(100, 10), 1u);
    // Still listed and open: its waiting thread closes and removes it.
    EXPECT_EQ(list.Find_client(8), reg.node);
    char byte;
    EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0);
    close(pair[0]);
    close(pair[1]);
}

TEST(NodeList, CleanupThreadStopsPromptly) {
    Trpt_node_list list;
    list.Start_cleaupthread();
    // The short pause lets the thread reach its wait, so the stop has to wake a sleeping sweep
    // rather than catch a thread not yet started.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = std::chrono::steady_clock::now();
    list.Stop_cleaupthread();
    // The sweep waits ten minutes between rounds; the stop must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(list.IsRunning());
}

}  // namespace
