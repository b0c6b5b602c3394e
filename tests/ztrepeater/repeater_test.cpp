// The real repeater over loopback sockets, with scripted desktop servers and viewers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "console/ports.h"
#include "net.h"
#include "netns.h"
#include "rpt_fixture.h"

namespace {

using namespace rpt_test;

// All three markers are 12 bytes, the size the tests read with recvExact. They are the greeting
// each viewer gets, the keep-alive sent to a waiting server, and the version a scripted server
// sends after its block.
const std::string kGreeting = "RFB 000.000\n";
const std::string kKeepAlive = "REP 000.000\n";
const std::string kServerVersion = "RFB 003.008\n";

// Closes its socket at the end of a test.
struct Fd {
    // Owns one socket descriptor, -1 for none, and closes it on destruction. Moves hand it over,
    // and release gives it up before a test closes or resets the socket itself.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    // Move assignment swaps, so the descriptor this object held is closed when the moved-from
    // temporary is destroyed.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    // The implicit conversion lets an Fd go straight to sendAll, recvExact and closedByPeer.
    operator int() const { return fd; }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

class RepeaterTest : public ::testing::Test {
  protected:
    // Each test calls start itself, so it can pass environment overrides. The repeater gets an ini
    // from freePortIni, and a port of 0 means it never came up.
    void start(const std::map<std::string, std::string>& env = {}) {
        const std::string ini = freePortIni();
        repeater = std::make_unique<RepeaterProcess>(&ini, env);
        port = repeater->port();
        ASSERT_NE(port, 0) << repeater->output();
    }
    void SetUp() override {}

    // A desktop server that announced text and its version, once the repeater holds it waiting.
    Fd waitingServer(const std::string& text, const char* source = nullptr) {
        Fd server(connectTo(port, source));
        EXPECT_GE(server.fd, 0);
        const auto b = block(text);
        EXPECT_TRUE(sendAll(server, b.data(), b.size()));
        EXPECT_TRUE(sendAll(server, kServerVersion));
        EXPECT_TRUE(repeater->waitForOutput("recv 12 \n"));
        return server;
    }
    Fd waitingServer(int id, const char* source = nullptr) {
        return waitingServer("ID:" + std::to_string(id), source);
    }

    // A viewer that got the greeting and sent its block.
    Fd greetedViewer(const std::string& text) {
        Fd viewer(connectTo(port));
        EXPECT_GE(viewer.fd, 0);
        EXPECT_EQ(recvExact(viewer, 12), kGreeting);
        const auto b = block(text);
        EXPECT_TRUE(sendAll(viewer, b.data(), b.size()));
        return viewer;
    }

    // from and to may be one socket, when an echoing desktop sends the bytes back.
    void expectRelayed(int from, int to, const std::string& bytes) {
        ASSERT_TRUE(sendAll(from, bytes));
        EXPECT_EQ(recvExact(to, bytes.size()), bytes);
    }

    std::unique_ptr<RepeaterProcess> repeater;
    int port = 0;
};

TEST_F(RepeaterTest, ServerFirstThenViewerArePairedAndRelayed) {
    start();
    Fd server = waitingServer(1234);
    Fd viewer = greetedViewer("ID:1234");
    // What the server sent while it waited reaches the viewer first.
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
    expectRelayed(viewer, server, "RFB 003.008\n");
    // A run with NUL bytes checks that the relay copies raw bytes rather than strings.
    expectRelayed(server, viewer, std::string("\x01\x02\x00\x00", 4));
    expectRelayed(viewer, server, "hello server");
}

TEST_F(RepeaterTest, ViewerFirstThenServerArePairedAndRelayed) {
    start();
    Fd viewer = greetedViewer("ID:77");
    // "Got socket_accept 55" is the repeater's line for the held viewer. Waiting for it and then
    // for "recv 5" makes sure the early bytes are buffered before the server arrives.
    ASSERT_TRUE(repeater->waitForOutput("Got socket_accept 55"));
    ASSERT_TRUE(sendAll(viewer, std::string("early")));
    ASSERT_TRUE(repeater->waitForOutput("recv 5 \n"));
    // This server sends its block at once, without reading a greeting, and sends its version only
    // after the pairing.
    Fd server(connectTo(port));
    const auto b = block("ID:77");
    ASSERT_TRUE(sendAll(server, b.data(), b.size()));
    // The viewer's early bytes are handed to the server before anything newer.
    EXPECT_EQ(recvExact(server, 5), "early");
    expectRelayed(server, viewer, kServerVersion);
    expectRelayed(viewer, server, "RFB 003.008\n");
}

TEST_F(RepeaterTest, LargeTransfersFlowBothWaysAtOnce) {
    start();
    Fd server = waitingServer(5);
    Fd viewer = greetedViewer("ID:5");
    ASSERT_EQ(recvExact(viewer, 12), kServerVersion);

    // The byte at index i is (i*131 + seed) >> 3 cut to char, so the two directions carry
    // different streams: 4 MiB upstream and 6 MiB downstream.
    const auto pattern = [](size_t size, int seed) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) >> 3);
        return data;
    };
    const std::string up = pattern(4 << 20, 1);
    const std::string down = pattern(6 << 20, 7);
    std::string got_up;
    std::string got_down;
    // Both directions are sent and read on threads of their own at the same time, so the test
    // never blocks on one direction while the other waits to be drained.
    std::thread send_up([&] { sendAll(viewer, up); });
    std::thread send_down([&] { sendAll(server, down); });
    std::thread read_up([&] { got_up = recvExact(server, up.size(), 60s); });
    got_down = recvExact(viewer, down.size(), 60s);
    read_up.join();
    send_up.join();
    send_down.join();
    // Compared with == under EXPECT_TRUE, so a mismatch prints the sizes instead of megabytes of
    // data.
    EXPECT_TRUE(got_up == up) << "upstream got " << got_up.size() << " of " << up.size() << " bytes";
    EXPECT_TRUE(got_down == down) << "downstream got " << got_down.size() << " of " << down.size()
                                  << " bytes";
}

TEST_F(RepeaterTest, DirectModeConnectsToNamedHostAndPort) {
    start();
    EchoDesktop desktop;
    // The viewer's block names a host and port instead of an id. The repeater connects to the echo
    // desktop itself, and the viewer hears its version string.
    Fd viewer = greetedViewer("127.0.0.1:" + std::to_string(desktop.port()));
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
    // The desktop echoes, so bytes sent by the viewer come back on the same socket.
    expectRelayed(viewer, viewer, "echo through the repeater");
    const std::string big(300000, 'z');
    // The 300000-byte send runs on its own thread, so the echo is read while the send is still
    // going.
    std::thread sender([&] { sendAll(viewer, big); });
    EXPECT_EQ(recvExact(viewer, big.size(), 30s).size(), big.size());
    sender.join();
}

TEST_F(RepeaterTest, DirectModeByHostNameResolves) {
    start();
    EchoDesktop desktop;
    Fd viewer = greetedViewer("localhost:" + std::to_string(desktop.port()));
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
}

TEST_F(RepeaterTest, DirectPortOutsideSixteenBitsReachesNoPort) {
    start();
    EchoDesktop desktop;
    // Each names the desktop's port in its low 16 bits only.
    for (const long named :
         {desktop.port() + 65536L, desktop.port() - 65536L, desktop.port() + 2147418112L}) {
        SCOPED_TRACE(named);
        Fd viewer = greetedViewer("127.0.0.1:" + std::to_string(named));
        // 2147418112 is 32767 times 65536, so each value here shares its low 16 bits with the
        // desktop's port. The viewer must be closed rather than reach the desktop through a
        // truncated port.
        EXPECT_TRUE(closedByPeer(viewer, 5s));
    }
    // With the exact port the same desktop is reached, so the closes above came from the port
    // values alone.
    Fd viewer = greetedViewer("127.0.0.1:" + std::to_string(desktop.port()));
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
}

TEST_F(RepeaterTest, BlockWithoutNulIsReadWholeAndParsed) {
    start();
    EchoDesktop desktop;
    std::string text = "127.0.0.1:" + std::to_string(desktop.port());
    // Sent raw instead of through block() and padded with 'x' to 250 bytes. The parser stops the
    // port number at the first 'x'.
    text.resize(250, 'x');  // no NUL anywhere in the block
    Fd viewer(connectTo(port));
    ASSERT_EQ(recvExact(viewer, 12), kGreeting);
    // Sent in two pieces: the repeater must wait for the rest of the block.
    ASSERT_TRUE(sendAll(viewer, text.substr(0, 100)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sendAll(viewer, text.substr(100)));
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
}

// Connections that the repeater must close without pairing them.
struct RefusedCase {
    const char* name;
    bool as_server;  // sends its block at once instead of waiting for the greeting
    std::string text;
    const char* line;  // console line expected, if any
};

// Names the case in gtest's messages instead of a byte dump of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RepeaterRefusedTest : public RepeaterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RepeaterRefusedTest, ConnectionIsClosed) {
    start();
    const RefusedCase& c = GetParam();
    std::string text = c.text;
    const ClosedPort closed;
    // 8 is the length of "{closed}". The placeholder becomes the port from ClosedPort, which the
    // repeater's connect then fails on.
    if (text.find("{closed}") != std::string::npos) {
        text.replace(text.find("{closed}"), 8, std::to_string(closed.port()));
    }
    Fd peer(connectTo(port));
    // A viewer reads the greeting first; a peer acting as a server sends its block straight away.
    if (!c.as_server) {
        ASSERT_EQ(recvExact(peer, 12), kGreeting);
    }
    const auto b = block(text);
    ASSERT_TRUE(sendAll(peer, b.data(), b.size()));
    EXPECT_TRUE(closedByPeer(peer, 5s));
    if (c.line != nullptr) {
        EXPECT_TRUE(repeater->waitForOutput(c.line)) << repeater->output();
    }
}

// A server block must name ID with a colon, or the peer is closed without a line. A viewer block
// without a colon, or with an unresolvable host, fails name resolution. One naming a closed port
// fails to connect.
INSTANTIATE_TEST_SUITE_P(Blocks, RepeaterRefusedTest,
                         ::testing::Values(RefusedCase{"ServerNameNotId", true, "XY:5", nullptr},
                                           RefusedCase{"ServerWithoutColon", true, "ID1234", nullptr},
                                           RefusedCase{"DirectToClosedPort", false, "127.0.0.1:{closed}",
                                                       "connect() failed.\n"},
                                           RefusedCase{"ViewerWithoutColon", false, "nothing here",
                                                       "Failed to resolve hostname.\n"},
                                           RefusedCase{"UnresolvableHost", false, "no-such-host.invalid:5900",
                                                       "Failed to resolve hostname.\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RepeaterTest, ViewerThatSendsNoBlockIsClosed) {
    start();
    Fd viewer(connectTo(port));
    ASSERT_EQ(recvExact(viewer, 12), kGreeting);
    EXPECT_TRUE(closedByPeer(viewer, 3s));
}

TEST_F(RepeaterTest, SilentPeersDoNotStallTheListener) {
    start();
    std::vector<Fd> silent;
    // The silent connections stay open in the vector until the test ends, and none of them sends a
    // byte.
    for (int i = 0; i < 8; ++i) silent.emplace_back(connectTo(port));
    const auto begin = std::chrono::steady_clock::now();
    Fd server = waitingServer(31);
    Fd viewer = greetedViewer("ID:31");
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
    // Eight identifications of 600 ms each, one after the other, would take longer than this.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(RepeaterTest, WaitingServerGetsKeepAliveViewerDoesNot) {
    // ZT_RPT_KEEPALIVE_MS sets the keep-alive period to 300 ms. Two keep-alives within 3 s each
    // show that it repeats. The viewer, waiting on id 9 with no server, gets nothing for a second.
    start({{"ZT_RPT_KEEPALIVE_MS", "300"}});
    Fd server = waitingServer(8);
    Fd viewer = greetedViewer("ID:9");
    EXPECT_EQ(recvExact(server, 12, 3s), kKeepAlive);
    EXPECT_EQ(recvExact(server, 12, 3s), kKeepAlive);
    EXPECT_TRUE(staysSilent(viewer, 1s));
}

// A desktop server that sends nothing after its block, as most do until a viewer comes, still gets
// its keep-alives, and is still paired with the viewer that comes later.
TEST_F(RepeaterTest, SilentWaitingServerGetsKeepAlive) {
    start({{"ZT_RPT_KEEPALIVE_MS", "300"}});
    Fd server(connectTo(port));
    ASSERT_GE(server.fd, 0);
    const auto b = block("ID:21");
    ASSERT_TRUE(sendAll(server, b.data(), b.size()));
    // Waits for the repeater's "Got socket_accept 66: " line instead of "recv 12", since this
    // server sends nothing after its block.
    ASSERT_TRUE(repeater->waitForOutput("Got socket_accept 66: "));
    EXPECT_EQ(recvExact(server, 12, 3s), kKeepAlive);
    EXPECT_EQ(recvExact(server, 12, 3s), kKeepAlive);
    // Keep-alives may still be on their way to the server; the viewer gets none of them.
    Fd viewer = greetedViewer("ID:21");
    expectRelayed(server, viewer, kServerVersion);
}

TEST_F(RepeaterTest, KeepAliveStopsAfterMessageOfOtherSize) {
    start({{"ZT_RPT_KEEPALIVE_MS", "300"}});
    Fd server = waitingServer(8);
    // A 5-byte message is not a keep-alive's size. After it the server must hear nothing for 1.5
    // s, five of the 300 ms periods.
    ASSERT_TRUE(sendAll(server, std::string("12345")));
    ASSERT_TRUE(repeater->waitForOutput("recv 5 \n"));
    EXPECT_TRUE(staysSilent(server, 1500ms));
}

TEST_F(RepeaterTest, KeptAliveServerIsStillPairedWithItsBytes) {
    start({{"ZT_RPT_KEEPALIVE_MS", "200"}});
    Fd server = waitingServer(12);
    ASSERT_EQ(recvExact(server, 12, 3s), kKeepAlive);
    Fd viewer = greetedViewer("ID:12");
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
    // Keep-alives sent until the pairing may still wait in the server's socket; the relayed bytes
    // follow them, and nothing else comes between.
    const std::string bytes = "after keep-alive";
    ASSERT_TRUE(sendAll(viewer, bytes));
    // Reads 12 bytes at a time and skips keep-alives. The first other read is the first 12 of the
    // 16 bytes sent, and the last 4 are read after it.
    std::string got = recvExact(server, kKeepAlive.size());
    while (got == kKeepAlive) got = recvExact(server, kKeepAlive.size());
    EXPECT_EQ(got + recvExact(server, bytes.size() - got.size()), bytes);
}

TEST_F(RepeaterTest, PeerResetInRelayEndsOnlyThatPair) {
    start();
    Fd server = waitingServer(40);
    Fd viewer = greetedViewer("ID:40");
    ASSERT_EQ(recvExact(viewer, 12), kServerVersion);
    // The server keeps streaming while the viewer resets its connection.
    std::atomic<bool> done{false};
    std::thread streamer([&] {
        const std::string chunk(65536, 's');
        // Streams 64 KiB chunks until told to stop or a send fails, so data is still in flight
        // when the viewer resets.
        while (!done && sendAll(server, chunk)) {
        }
    });
    std::this_thread::sleep_for(100ms);
    // release hands the descriptor to resetClose, so Fd does not close it a second time.
    resetClose(viewer.release());
    EXPECT_TRUE(closedByPeer(server, 5s));
    done = true;
    streamer.join();
    // The repeater process survives, and a new pair on id 41 is still relayed.
    EXPECT_TRUE(repeater->alive());

    Fd server2 = waitingServer(41);
    Fd viewer2 = greetedViewer("ID:41");
    EXPECT_EQ(recvExact(viewer2, 12), kServerVersion);
    expectRelayed(server2, viewer2, "still serving");
}

TEST_F(RepeaterTest, WaitingPeerThatResetsLeavesTheList) {
    start();
    {
        Fd server = waitingServer(50);
        resetClose(server.release());
    }
    // The repeater's line with id 50 is taken as the sign that the node left. A new server with id
    // 50 from the same address is then accepted, which a listed duplicate would not be.
    ASSERT_TRUE(repeater->waitForOutput("pCurTag->id: 50"));
    Fd server = waitingServer(50);
    Fd viewer = greetedViewer("ID:50");
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
}

TEST_F(RepeaterTest, ServerIdIsServedAgainAfterItsRelayEnded) {
    start();
    for (int round = 0; round < 3; ++round) {
        Fd server = waitingServer(60);
        Fd viewer = greetedViewer("ID:60");
        ASSERT_EQ(recvExact(viewer, 12), kServerVersion) << "round " << round;
        expectRelayed(server, viewer, "round " + std::to_string(round));
        // Closing the viewer ends the relay and closes the server. The next round reuses id 60, so
        // the ended relay must have freed it.
        close(viewer.release());
        EXPECT_TRUE(closedByPeer(server, 5s));
    }
}

TEST_F(RepeaterTest, SameIdTwiceFromSameAddressKeepsFirstServer) {
    start();
    Fd first = waitingServer(70);
    Fd second(connectTo(port));
    const auto b = block("ID:70");
    ASSERT_TRUE(sendAll(second, b.data(), b.size()));
    // The duplicate from the same address is closed, while the first server stays listed and
    // receives the viewer's bytes.
    EXPECT_TRUE(closedByPeer(second, 5s));
    Fd viewer = greetedViewer("ID:70");
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
    expectRelayed(viewer, first, "to the first");
}

TEST_F(RepeaterTest, IdClaimedFromAnotherAddressEndsTheWaitingServer) {
    start();
    Fd first = waitingServer(80);
    Fd other(connectTo(port, "127.0.0.2"));
    if (other.fd < 0) GTEST_SKIP() << "no second loopback address";
    const auto b = block("ID:80");
    ASSERT_TRUE(sendAll(other, b.data(), b.size()));
    EXPECT_TRUE(closedByPeer(first, 5s));
    EXPECT_TRUE(closedByPeer(other, 5s));
    // The identifier is free again.
    Fd server = waitingServer(80);
    Fd viewer = greetedViewer("ID:80");
    EXPECT_EQ(recvExact(viewer, 12), kServerVersion);
}

TEST_F(RepeaterTest, SweepDropsUnpairedNodesButNotRelays) {
    // Nodes expire after 400 ms and are swept every 100 ms. The viewer on id 91, which no server
    // claims, is closed. 600 ms later the paired relay, older than the limit, still carries bytes.
    start({{"ZT_RPT_EXPIRY_MS", "400"}, {"ZT_RPT_SWEEP_MS", "100"}});
    Fd server = waitingServer(90);
    Fd viewer = greetedViewer("ID:90");
    ASSERT_EQ(recvExact(viewer, 12), kServerVersion);
    Fd lonely = greetedViewer("ID:91");
    EXPECT_TRUE(closedByPeer(lonely, 5s));
    std::this_thread::sleep_for(600ms);
    expectRelayed(server, viewer, "paired nodes are not swept");
}

// A desktop server and a viewer pair only on equal ids: with different ids, however near, both stay
// unpaired and waiting, each still found by a partner of its own id.
struct PairingCase {
    const char* name;
    bool server_first;
    int server_id;
    int viewer_id;
};

void PrintTo(const PairingCase& c, std::ostream* out) {
    *out << c.name;
}

class PairingTest : public RepeaterTest {
  protected:
    // A viewer that announced text, once the repeater holds it waiting with its early bytes.
    Fd waitingViewer(const std::string& text) {
        // Waits for the accept line, sends the early bytes and waits for their "recv 5" line, so
        // the viewer is known held with them buffered.
        Fd viewer = greetedViewer(text);
        EXPECT_TRUE(repeater->waitForOutput("Got socket_accept 55"));
        EXPECT_TRUE(sendAll(viewer, kEarly));
        EXPECT_TRUE(repeater->waitForOutput("recv 5 \n"));
        return viewer;
    }
    Fd waitingViewer(int id) { return waitingViewer("ID:" + std::to_string(id)); }
    // A desktop server that sends only its block, for a viewer that is already waiting.
    Fd arrivingServer(const std::string& text) {
        // Sends only the block; the tests send the version themselves, either after pairing or
        // while the server waits.
        Fd server(connectTo(port));
        const auto b = block(text);
        EXPECT_TRUE(sendAll(server, b.data(), b.size()));
        return server;
    }
    Fd arrivingServer(int id) { return arrivingServer("ID:" + std::to_string(id)); }
    // Each side gets what the other sent while it waited, then bytes flow both ways.
    void expectPaired(int server, int viewer, const std::string& what) {
        // Expects the viewer side to have sent kEarly and the server side kServerVersion before
        // the call. Each must reach the other side first, and then traffic flows both ways.
        EXPECT_EQ(recvExact(viewer, 12), kServerVersion) << what;
        EXPECT_EQ(recvExact(server, kEarly.size()), kEarly) << what;
        expectRelayed(viewer, server, "to the server of " + what);
        expectRelayed(server, viewer, "to the viewer of " + what);
    }

    const std::string kEarly = "early";
};

class RepeaterPairingTest : public PairingTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(RepeaterPairingTest, OnlyEqualIdsArePaired) {
    start();
    const PairingCase& c = GetParam();
    Fd server, viewer;
    // The first one in is held waiting with its bytes before the second one connects.
    if (c.server_first) {
        server = waitingServer(c.server_id);
        viewer = greetedViewer("ID:" + std::to_string(c.viewer_id));
    } else {
        viewer = waitingViewer(c.viewer_id);
        server = arrivingServer(c.server_id);
    }
    if (c.server_id == c.viewer_id) {
        // The one that came second sends what the other already sent while it waited.
        ASSERT_TRUE(c.server_first ? sendAll(viewer, kEarly) : sendAll(server, kServerVersion));
        expectPaired(server, viewer, "the pair");
        return;
    }
    // Both wait: the one that came second shows it by its own waiting thread's receive.
    if (c.server_first) {
        ASSERT_TRUE(sendAll(viewer, kEarly));
        ASSERT_TRUE(repeater->waitForOutput("recv 5 \n")) << repeater->output();
    } else {
        ASSERT_TRUE(sendAll(server, kServerVersion));
        ASSERT_TRUE(repeater->waitForOutput("recv 12 \n")) << repeater->output();
    }
    // A partner of each one's own id finds it unpaired, with the bytes it sent while waiting.
    Fd serverPartner = greetedViewer("ID:" + std::to_string(c.server_id));
    Fd viewerPartner = arrivingServer(c.viewer_id);
    ASSERT_TRUE(sendAll(serverPartner, kEarly));
    ASSERT_TRUE(sendAll(viewerPartner, kServerVersion));
    // Each original pairs with the partner of its own id, never with the other one of a nearby id.
    expectPaired(server, serverPartner, "the server");
    expectPaired(viewerPartner, viewer, "the viewer");
}

// Ids that differ by one or by many, in both orders of arrival, next to the equal-id cases.
INSTANTIATE_TEST_SUITE_P(KindsAndIds, RepeaterPairingTest,
                         ::testing::Values(PairingCase{"ServerFirstSameId", true, 500, 500},
                                           PairingCase{"ServerFirstViewerIdAbove", true, 500, 501},
                                           PairingCase{"ServerFirstViewerIdBelow", true, 500, 499},
                                           PairingCase{"ServerFirstFarIds", true, 500, 70000},
                                           PairingCase{"ViewerFirstSameId", false, 600, 600},
                                           PairingCase{"ViewerFirstServerIdAbove", false, 601, 600},
                                           PairingCase{"ViewerFirstServerIdBelow", false, 599, 600},
                                           PairingCase{"ViewerFirstFarIds", false, 70000, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

// Identification blocks at the edges of the signed 32-bit range, and the blanks, tails and missing
// digits the number may come with. A number outside the range names no id: that connection is closed
// and the other one, unpaired, is still found by a partner of its own id.
struct IdBlockCase {
    enum class Outcome { paired, arriving_refused, waiting_refused };
    const char* name;
    bool server_waits;  // the desktop server comes first, else the viewer
    std::string waiting;
    std::string arriving;
    Outcome outcome;
    std::string partner;  // the id of the side that was not refused, for a partner of its own
};

void PrintTo(const IdBlockCase& c, std::ostream* out) {
    *out << c.name;
}

class RepeaterIdBlockTest : public PairingTest, public ::testing::WithParamInterface<IdBlockCase> {};

TEST_P(RepeaterIdBlockTest, OnlyTheSameSigned32BitNumberPairs) {
    using Outcome = IdBlockCase::Outcome;
    start();
    const IdBlockCase& c = GetParam();
    // A waiting side that will be refused is connected with the plain helpers. It never reaches
    // the holding lines that waitingServer and waitingViewer wait for.
    const bool waiting_refused = c.outcome == Outcome::waiting_refused;
    Fd server, viewer;
    if (c.server_waits) {
        server = waiting_refused ? arrivingServer(c.waiting) : waitingServer(c.waiting);
    } else {
        viewer = waiting_refused ? greetedViewer(c.waiting) : waitingViewer(c.waiting);
    }
    if (waiting_refused) {
        // The refused first comer is closed before the second one connects, so the second finds no
        // partner.
        ASSERT_TRUE(closedByPeer(c.server_waits ? server : viewer, 5s)) << repeater->output();
    }
    if (c.server_waits) {
        viewer = greetedViewer(c.arriving);
    } else {
        server = arrivingServer(c.arriving);
    }
    switch (c.outcome) {
        case Outcome::paired:
            ASSERT_TRUE(c.server_waits ? sendAll(viewer, kEarly) : sendAll(server, kServerVersion));
            expectPaired(server, viewer, "the pair");
            return;
        case Outcome::arriving_refused: {
            // The arriving side is closed. The waiting one is still listed and pairs with a
            // partner of its own id.
            ASSERT_TRUE(closedByPeer(c.server_waits ? viewer : server, 5s)) << repeater->output();
            if (c.server_waits) {
                Fd partner = greetedViewer(c.partner);
                ASSERT_TRUE(sendAll(partner, kEarly));
                expectPaired(server, partner, "the waiting server");
            } else {
                Fd partner = arrivingServer(c.partner);
                ASSERT_TRUE(sendAll(partner, kServerVersion));
                expectPaired(partner, viewer, "the waiting viewer");
            }
            return;
        }
        case Outcome::waiting_refused: {
            // The one that came second waits now, unpaired.
            if (c.server_waits) {
                ASSERT_TRUE(repeater->waitForOutput("Got socket_accept 55"));
                ASSERT_TRUE(sendAll(viewer, kEarly));
                ASSERT_TRUE(repeater->waitForOutput("recv 5 \n")) << repeater->output();
                Fd partner = arrivingServer(c.partner);
                ASSERT_TRUE(sendAll(partner, kServerVersion));
                expectPaired(partner, viewer, "the viewer");
            } else {
                ASSERT_TRUE(sendAll(server, kServerVersion));
                ASSERT_TRUE(repeater->waitForOutput("recv 12 \n")) << repeater->output();
                Fd partner = greetedViewer(c.partner);
                ASSERT_TRUE(sendAll(partner, kEarly));
                expectPaired(server, partner, "the server");
            }
            return;
        }
    }
}

// "ID:" and "ID:none" both parse to 0 and pair, and blanks before or text after the digits are
// ignored. In these cases a value outside the signed 32-bit range gets its connection refused,
// whichever side carries it.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RepeaterIdBlockTest,
    ::testing::Values(
        IdBlockCase{"MaxPairs", true, "ID:2147483647", "ID:2147483647", IdBlockCase::Outcome::paired, ""},
        IdBlockCase{"MinPairs", false, "ID:-2147483648", "ID:-2147483648", IdBlockCase::Outcome::paired, ""},
        IdBlockCase{"LeadingBlanks", true, "ID:   42", "ID:42", IdBlockCase::Outcome::paired, ""},
        IdBlockCase{"TrailingText", false, "ID:42xyz", "ID:42", IdBlockCase::Outcome::paired, ""},
        IdBlockCase{"NoDigitsIsZero", true, "ID:", "ID:none", IdBlockCase::Outcome::paired, ""},
        IdBlockCase{"ViewerOnePastMax", true, "ID:-2147483648", "ID:2147483648",
                    IdBlockCase::Outcome::arriving_refused, "ID:-2147483648"},
        IdBlockCase{"ServerOnePastMin", false, "ID:2147483647", "ID:-2147483649",
                    IdBlockCase::Outcome::arriving_refused, "ID:2147483647"},
        IdBlockCase{"ViewerTwoToThe32PlusOne", true, "ID:1", "ID:4294967297",
                    IdBlockCase::Outcome::arriving_refused, "ID:1"},
        IdBlockCase{"ViewerMinusTwoToThe32MinusOne", true, "ID:1", "ID:-4294967295",
                    IdBlockCase::Outcome::arriving_refused, "ID:1"},
        IdBlockCase{"ServerTwoToThe32PlusOne", false, "ID:1", "ID:4294967297",
                    IdBlockCase::Outcome::arriving_refused, "ID:1"},
        IdBlockCase{"ViewerOutOfRangeWithBlanksAndTail", true, "ID:1", "ID:  4294967297xyz",
                    IdBlockCase::Outcome::arriving_refused, "ID:1"},
        IdBlockCase{"ViewerBeyondLong", true, "ID:0", "ID:99999999999999999999999",
                    IdBlockCase::Outcome::arriving_refused, "ID:0"},
        IdBlockCase{"WaitingServerOutOfRange", true, "ID:4294967297", "ID:1",
                    IdBlockCase::Outcome::waiting_refused, "ID:1"},
        IdBlockCase{"WaitingViewerOutOfRange", false, "ID:-4294967295", "ID:1",
                    IdBlockCase::Outcome::waiting_refused, "ID:1"}),
    [](const auto& info) { return std::string(info.param.name); });

class RepeaterStopTest : public RepeaterTest, public ::testing::WithParamInterface<int> {};

TEST_P(RepeaterStopTest, StopSignalStopsThreadsAndEndsProcess) {
    start();
    Fd server = waitingServer(100);
    // The stop signal arrives while a server is waiting, and the repeater must still exit with 0
    // within 10 s. Its output must hold "Finished loop: 1", and no listener may be left on the
    // port.
    EXPECT_EQ(repeater->signalAndWait(GetParam(), 10s), 0);
    EXPECT_NE(repeater->output().find("Finished loop: 1"), std::string::npos) << repeater->output();
    EXPECT_LT(connectTo(port), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, RepeaterStopTest, ::testing::Values(SIGUSR2, SIGINT),
                         [](const auto& info) { return info.param == SIGUSR2 ? "Usr2" : "Int"; });

struct PortCase {
    const char* name;
    const char* ini;   // nullptr: no config directory
    int port;          // 0: the start is refused
    const char* says;  // in the output
};

// The value may carry a plus sign, leading zeros, a remark or a tail after the digits and still
// give the port. Letters, zero, anything above 65535 or beyond long, quotes or a minus sign refuse
// the start. A missing key or file, an empty value or a colon line falls back to
// IMSVR_REPEATER_PORT with a message.
const PortCase kPortCases[] = {
    {"NoConfigDirectory", nullptr, IMSVR_REPEATER_PORT,
     "remote.ini: No such file or directory; listening on the default port 6898\n"},
    {"Plain", "[remote]\nrprport=7000\n", 7000, "Port: 7000\n"},
    {"CrLf", "[remote]\r\nrprport=7000\r\n", 7000, "Port: 7000\n"},
    {"ByteOrderMark", "\xEF\xBB\xBF[remote]\nrprport=7000\n", 7000, "Port: 7000\n"},
    {"BlanksAroundEquals", "[remote]\nrprport = 7000\n", 7000, "Port: 7000\n"},
    {"PlusSignLeadingZeroRemark", "[remote]\nrprport=+07000 ; the desk\n", 7000, "Port: 7000\n"},
    {"TailAfterDigits", "[remote]\nrprport=7000x\n", 7000, "Port: 7000\n"},
    {"Lowest", "[remote]\nrprport=1\n", 1, "Port: 1\n"},
    {"Highest", "[remote]\nrprport=65535\n", 65535, "Port: 65535\n"},
    {"FirstOfTwo", "[remote]\nrprport=7000\nrprport=7001\n", 7000, "Port: 7000\n"},
    {"KeyBeforeItsSection", "rprport=7000\n[remote]\n", IMSVR_REPEATER_PORT,
     "has no rprport in [remote]; listening"},
    {"OtherCase", "[Remote]\nRprport=7000\n", IMSVR_REPEATER_PORT, "has no rprport in [remote]; listening"},
    {"EmptyValue", "[remote]\nrprport=\n", IMSVR_REPEATER_PORT, "rprport is empty; listening on the default"},
    {"Colon", "[remote]\nrprport: 7000\n", IMSVR_REPEATER_PORT, "remote.ini: ignored line 2: rprport: 7000"},
    {"Letters", "[remote]\nrprport=abc\n", 0, "remote.ini: rprport \"abc\" is not a port from 1 to 65535"},
    {"Zero", "[remote]\nrprport=0\n", 0, "remote.ini: rprport \"0\" is not a port from 1 to 65535"},
    {"AboveSixteenBits", "[remote]\nrprport=65536\n", 0, "rprport \"65536\" is not a port"},
    {"BeyondLong", "[remote]\nrprport=99999999999\n", 0, "rprport \"99999999999\" is not a port"},
    {"Quoted", "[remote]\nrprport=\"7000\"\n", 0, "rprport \"\"7000\"\" is not a port"},
    {"Negative", "[remote]\nrprport=-1\n", 0, "rprport \"-1\" is not a port"},
};

void PrintTo(const PortCase& c, std::ostream* out) {
    *out << c.name;
}

class RepeaterPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(RepeaterPort, ListensWhereTheFileSaysOrRefusesTheStart) {
    const PortCase& c = GetParam();
    // Cases that listen bind their fixed port, so they need a network namespace of their own.
    // Refused starts bind nothing and run anywhere.
    if (c.port != 0 && !zt::test::privateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    const std::string ini = c.ini ? c.ini : "";
    RepeaterProcess repeater(c.ini ? &ini : nullptr);
    if (c.port == 0) {
        // A refused start exits with 1, names the bad value and never prints "listening".
        EXPECT_EQ(repeater.exitCode(), 1) << repeater.output();
        EXPECT_NE(repeater.output().find(c.says), std::string::npos) << repeater.output();
        EXPECT_EQ(repeater.output().find("listening"), std::string::npos) << repeater.output();
        return;
    }
    ASSERT_EQ(repeater.port(), c.port) << repeater.output();
    EXPECT_TRUE(zt::test::accepts(static_cast<uint16_t>(c.port)));
    EXPECT_TRUE(repeater.waitForOutput(c.says)) << repeater.output();
    // Besides the case's own line, the banner names the port the repeater listens on.
    EXPECT_TRUE(
        repeater.waitForOutput("Zeltra Remote Desktop Repeater Port: " + std::to_string(c.port) + "\n"))
        << repeater.output();
}

INSTANTIATE_TEST_SUITE_P(RemoteIni, RepeaterPort, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RepeaterConfig, ListensOnConfiguredPortOrSaysWhichInstead) {
    // Hold a port, so the repeater must move on to another one.
    const HeldPort taken;
    const int held = taken.port();
    const std::string ini = "[remote]\nrprport=" + std::to_string(held) + "\n";
    RepeaterProcess repeater(&ini);
    const int actual = repeater.port();
    ASSERT_NE(actual, 0) << repeater.output();
    EXPECT_NE(actual, held);
    EXPECT_TRUE(repeater.waitForOutput("Port: " + std::to_string(held) + "\n"));
    EXPECT_TRUE(repeater.waitForOutput("Listening on port " + std::to_string(actual) +
                                       " instead of the configured port " + std::to_string(held)));
}

TEST(RepeaterConfig, TheLastPortTakenIsWaitedForNotWrappedToARandomOne) {
    if (!zt::test::privateNetwork()) GTEST_SKIP() << "needs a network namespace of its own";
    // Holds 65535, the highest port. The repeater must report that no port from 65535 to 65535
    // could be bound and keep trying rather than take another port. Once the hold is closed, it
    // ends up listening on 65535.
    const int held = zt::test::listenLoopback(65535, 1);
    ASSERT_GE(held, 0);
    const std::string ini = "[remote]\nrprport=65535\n";
    RepeaterProcess repeater(&ini);
    ASSERT_TRUE(repeater.waitForOutput("No port from 65535 to 65535 could be bound", 30s))
        << repeater.output();
    EXPECT_EQ(repeater.output().find("listening on port"), std::string::npos) << repeater.output();
    close(held);
    EXPECT_EQ(repeater.port(), 65535) << repeater.output();
}

}  // namespace
