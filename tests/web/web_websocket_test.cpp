// WebSocket controllers over a real loopback socket, driven by a Boost.Beast client, and by raw frames
// where a test decides how much a client sends and whether it reads: what a session owes its client
// holds its reading at a bound, a client that takes nothing is dropped, and a close never frees what a
// write still uses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_thread.h"
#include "child_process.h"
#include "joined_thread.h"
#include "net.h"
#include "wait.h"
#include "web/app.h"
#include "web/log.h"
#include "web/websocket.h"
#include "web_server_process.h"
#include "ws_client.h"
#include "ws_raw.h"

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace ws = beast::websocket;

namespace {

struct ConnState {
    int serial = 0;
    int messages = 0;
};

// Echoes every message; "?count" answers this connection's message count, "?burst N" sends N numbered
// messages from another thread and then shuts the connection down.
class EchoController : public web::WebSocketController<EchoController, false> {
  public:
    void handleNewConnection(const web::HttpRequestPtr& req,
                             const web::WebSocketConnectionPtr& conn) override {
        std::lock_guard lock(mutex_);
        auto state = std::make_shared<ConnState>();
        state->serial = ++opened_;
        conn->setContext(state);
        paths_.push_back(req->path());
        cv_.notify_all();
    }

    void handleNewMessage(const web::WebSocketConnectionPtr& conn, std::string&& message,
                          const web::WebSocketMessageType& type) override {
        auto state = conn->getContext<ConnState>();
        if (!state) {
            conn->send("no context");
            return;
        }
        ++state->messages;
        if (message == "?count") {
            conn->send(std::to_string(state->serial) + ":" + std::to_string(state->messages));
        } else if (message.rfind("?burst ", 0) == 0) {
            const int n = std::stoi(message.substr(7));
            std::thread([conn, n] {
                for (int i = 0; i < n; ++i) conn->send("burst " + std::to_string(i));
                conn->shutdown();
            }).detach();
        } else {
            conn->send(message, type);
        }
    }

    void handleConnectionClosed(const web::WebSocketConnectionPtr& conn) override {
        std::lock_guard lock(mutex_);
        auto state = conn->getContext<ConnState>();
        closed_.push_back(state ? state->serial : -1);
        if (conn->connected()) connectedAtClose_ = true;
        cv_.notify_all();
    }

    // Waits until connection `serial` has closed; false on time-out.
    bool waitClosed(int serial, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (int s : closed_)
                if (s == serial) return true;
            return false;
        });
    }
    int closeCount(int serial) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(closed_.begin(), closed_.end(), serial));
    }
    int opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    bool connectedAtClose() {
        std::lock_guard lock(mutex_);
        return connectedAtClose_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int opened_ = 0;
    std::vector<std::string> paths_;
    std::vector<int> closed_;
    bool connectedAtClose_ = false;
};

std::shared_ptr<EchoController> g_echo = std::make_shared<EchoController>();

// Short, so that a client held at the bound is dropped within a test.
constexpr double kIdleSeconds = 4;

std::uint16_t port() {
    static const zt::test::AppThread server([](web::App& app) {
        app.setIdleConnectionTimeout(kIdleSeconds);
        app.registerWebSocketController("/echo", g_echo);
        app.registerHandler("/plain", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
            cb(web::HttpResponse::newHttpResponse());
        });
    });
    return server.port();
}

struct Client : zt::test::WsClient {
    Client() : WsClient(port()) {}
};

int countOf(Client& c) {
    const std::string r = c.read();
    return std::stoi(r.substr(r.find(':') + 1));
}
int serialOf(Client& c) {
    EXPECT_EQ(c.write("?count"), beast::error_code{});
    const std::string r = c.read();
    return std::stoi(r.substr(0, r.find(':')));
}

}  // namespace

TEST(WebWebSocket, EchoesInOrderWithPerConnectionContextAndCloseCallbacks) {
    Client a, b;
    ASSERT_EQ(a.connect("/echo"), beast::error_code{});
    ASSERT_EQ(b.connect("/echo"), beast::error_code{});
    const int sa = serialOf(a), sb = serialOf(b);
    EXPECT_NE(sa, sb);

    // Interleaved, and written ahead of reading so that echoes queue up on the server.
    std::string large(100 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(a.write("a" + std::to_string(i)), beast::error_code{});
        ASSERT_EQ(b.write("b" + std::to_string(i)), beast::error_code{});
        if (i == 10) {
            ASSERT_EQ(a.write(large), beast::error_code{});
        }
    }
    ASSERT_EQ(b.write(std::string("\x00\xff\x01", 3), true), beast::error_code{});
    for (int i = 0; i < 30; ++i) {
        bool text = false;
        ASSERT_EQ(a.read(&text), "a" + std::to_string(i));
        EXPECT_TRUE(text);
        if (i == 10) {
            const std::string echoed = a.read();
            EXPECT_EQ(echoed.size(), large.size());
            EXPECT_TRUE(echoed == large);
        }
        ASSERT_EQ(b.read(), "b" + std::to_string(i));
    }
    bool text = true;
    EXPECT_EQ(b.read(&text), std::string("\x00\xff\x01", 3));
    EXPECT_FALSE(text);

    // Each connection counted only its own messages (the "?count" queries included).
    ASSERT_EQ(a.write("?count"), beast::error_code{});
    EXPECT_EQ(countOf(a), 1 + 30 + 1 + 1);
    ASSERT_EQ(b.write("?count"), beast::error_code{});
    EXPECT_EQ(countOf(b), 1 + 30 + 1 + 1);

    // A clean close and a dropped socket both reach the controller once, with the context intact.
    EXPECT_EQ(a.close(), beast::error_code{});
    EXPECT_TRUE(g_echo->waitClosed(sa));
    EXPECT_EQ(g_echo->closeCount(sb), 0);
    b.drop();
    EXPECT_TRUE(g_echo->waitClosed(sb));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(g_echo->closeCount(sa), 1);
    EXPECT_EQ(g_echo->closeCount(sb), 1);
    EXPECT_FALSE(g_echo->connectedAtClose());
}

TEST(WebWebSocket, SendsFromAnotherThreadArriveBeforeTheServersClose) {
    Client c;
    ASSERT_EQ(c.connect("/echo"), beast::error_code{});
    const int serial = serialOf(c);
    ASSERT_EQ(c.write("?burst 300"), beast::error_code{});
    for (int i = 0; i < 300; ++i) ASSERT_EQ(c.read(), "burst " + std::to_string(i));
    // Then the server's close frame, which the client's read answers.
    const std::string end = c.read();
    EXPECT_EQ(end.rfind("<error:", 0), 0u) << end;
    EXPECT_EQ(c.stream().reason().code, ws::close_code::normal);
    EXPECT_TRUE(g_echo->waitClosed(serial));
}

TEST(WebWebSocket, PathWithoutControllerIsRefused) {
    const int before = g_echo->opened();
    for (const char* target : {"/nothing", "/plain", "/echo/sub"}) {
        Client c;
        int status = 0;
        EXPECT_NE(c.connect(target, &status), beast::error_code{}) << target;
        EXPECT_NE(status, 101) << target;
        if (std::string(target) == "/nothing") {
            EXPECT_EQ(status, 404);
        }
    }
    EXPECT_EQ(g_echo->opened(), before);
    // The server still accepts upgrades afterwards.
    Client ok;
    EXPECT_EQ(ok.connect("/echo"), beast::error_code{});
    EXPECT_EQ(ok.close(), beast::error_code{});
}

namespace {

// The serial the controller gave the connection opened last, once it has one.
int serialOfNewest(int openedBefore) {
    EXPECT_TRUE(zt::test::waitUntil([&] { return g_echo->opened() > openedBefore; }, 10));
    return g_echo->opened();
}

// A patterned message that tells its index by its first bytes.
std::string numbered(int index, std::size_t size) {
    std::string m = std::to_string(index) + ":";
    m.resize(size, static_cast<char>('a' + index % 26));
    return m;
}

}  // namespace

// 40 echoes of 1 MiB that the client never reads, then its half-close: the end of the connection never
// frees an echo that a write is still sending, whenever the server hears of it and whatever the client
// reads afterwards, and other clients are served throughout.
TEST(WebWebSocket, UnreadEchoesOfAHalfClosedClientEndSafelyWhileOthersAreServed) {
    const int before = g_echo->opened();
    const int fd = zt::test::wsOpenRaw(port(), "/echo", 16 * 1024);
    ASSERT_GE(fd, 0);
    const int serial = serialOfNewest(before);
    const std::string mib(1024 * 1024, 'e');
    const std::string frame = zt::test::wsClientFrame(mib);
    // The first echoes fill what the sockets between us hold, so that a write is stuck when the rest
    // arrives and the end after it.
    std::string first, rest;
    for (int i = 0; i < 8; ++i) first += frame;
    for (int i = 8; i < 40; ++i) rest += frame;
    std::size_t sent = zt::test::sendWhileTaken(fd, first, 1s);
    std::this_thread::sleep_for(500ms);
    sent += zt::test::sendWhileTaken(fd, rest, 1s);
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

    Client other;
    ASSERT_EQ(other.connect("/echo"), beast::error_code{});
    ASSERT_EQ(other.write("while one is held"), beast::error_code{});
    EXPECT_EQ(other.read(), "while one is held");

    // Heard at once by a server that read it all, at the idle time-out by one that holds its reading.
    EXPECT_TRUE(g_echo->waitClosed(serial, std::chrono::seconds(static_cast<int>(kIdleSeconds) + 30)));
    // Reading now lets any write still in flight go on: it must send from memory that is still there.
    zt::test::WsFrameReader reader(fd);
    int echoes = 0;
    while (const auto m = reader.next(3s)) {
        EXPECT_TRUE(*m == mib) << "echo " << echoes << " of " << m->size() << " bytes";
        ++echoes;
    }
    ::close(fd);
    std::printf("the server took %zu bytes of 40 MiB; %d echoes, %zu bytes came back\n", sent, echoes,
                reader.received());

    ASSERT_EQ(other.write("after"), beast::error_code{});
    EXPECT_EQ(other.read(), "after");
    EXPECT_EQ(other.close(), beast::error_code{});
    EXPECT_EQ(g_echo->closeCount(serial), 1);
}

// A client that reads slowly while it sends gets every echo whole and in order: reading stops at the
// bound and picks up again as the client takes what it is owed.
TEST(WebWebSocket, ASlowReaderGetsEveryEchoWholeAndInOrder) {
    const int fd = zt::test::wsOpenRaw(port(), "/echo", 64 * 1024);
    ASSERT_GE(fd, 0);
    constexpr int kMessages = 48;
    constexpr std::size_t kSize = 192 * 1024;
    // A failed check returns with the writer perhaps held on a full socket: shut, it ends.
    zt::test::JoinedThread writer(
        [fd] {
            for (int i = 0; i < kMessages; ++i) {
                const std::string frame = zt::test::wsClientFrame(numbered(i, kSize), i % 2 == 0);
                std::size_t at = 0;
                while (at < frame.size()) {
                    const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += static_cast<std::size_t>(n);
                }
            }
        },
        [fd] { ::shutdown(fd, SHUT_RDWR); });
    zt::test::WsFrameReader reader(fd);
    for (int i = 0; i < kMessages; ++i) {
        std::this_thread::sleep_for(10ms);
        const auto m = reader.next(30s);
        ASSERT_TRUE(m) << "echo " << i;
        ASSERT_EQ(m->size(), kSize) << i;
        EXPECT_TRUE(*m == numbered(i, kSize)) << "echo " << i << " begins " << m->substr(0, 8);
    }
    writer.join();
    ::close(fd);
}

// Growth of the server's memory that no bounded session comes near; an unbounded one passes it at once.
constexpr std::size_t kGrowthLimitKiB = 96 * 1024;

// A client that sends and never reads is held at the bound, costs the server no more memory, is
// dropped once it has taken nothing for the idle time-out, and other clients are served meanwhile.
TEST(WebWebSocket, ANeverReadingSenderIsHeldAtABoundThenDroppedWhileOthersAreServed) {
    zt::test::WebServerProcess server(zt::test::WebServerProcess::Env{{"ZT_WEB_IDLE_TIMEOUT", "4"}});
    ASSERT_NE(server.port(), 0) << server.err();
    const pid_t pid = server.process().pid();
    {
        zt::test::WsClient warm(server.port());
        ASSERT_EQ(warm.connect("/echo"), beast::error_code{});
        ASSERT_EQ(warm.write(std::string(64 * 1024, 'w')), beast::error_code{});
        EXPECT_EQ(warm.read().size(), 64u * 1024);
    }
    const std::size_t before = zt::test::residentKiB(pid);

    const int fd = zt::test::wsOpenRaw(server.port(), "/echo", 16 * 1024);
    ASSERT_GE(fd, 0);
    const std::string frame = zt::test::wsClientFrame(std::string(64 * 1024, 's'));
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += frame;
    zt::test::PeakResident peak(pid);
    const auto start = std::chrono::steady_clock::now();
    auto lastTaken = start;
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() - lastTaken < 1s &&
           std::chrono::steady_clock::now() - start < 30s && peak.peakKiB() < before + kGrowthLimitKiB) {
        const std::size_t n = zt::test::sendWhileTaken(fd, batch, 100ms);
        sent += n;
        if (n > 0) lastTaken = std::chrono::steady_clock::now();
    }
    const std::size_t grown = peak.peakKiB() - before;
    std::printf("server memory grew by %zu KiB; it took %zu bytes of messages in %.1f s\n", grown, sent,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_LT(grown, kGrowthLimitKiB) << "the server took " << sent << " bytes";
    EXPECT_GE(std::chrono::steady_clock::now() - lastTaken, 1s) << "the server never stopped reading";

    // Held, the session costs nothing more, and others are served meanwhile.
    for (int i = 0; i < 3; ++i) {
        zt::test::WsClient other(server.port());
        ASSERT_EQ(other.connect("/echo"), beast::error_code{});
        ASSERT_EQ(other.write("other " + std::to_string(i)), beast::error_code{});
        EXPECT_EQ(other.read(), "other " + std::to_string(i));
    }
    EXPECT_FALSE(zt::test::resetByPeer(fd)) << "dropped before its time";

    // It takes nothing for the idle time-out (4 s here): dropped, and what it was owed is given back.
    EXPECT_TRUE(zt::test::waitUntil([&] { return zt::test::resetByPeer(fd); }, 30, 100ms));
    ::close(fd);
    EXPECT_LT(zt::test::residentKiB(pid) - before, kGrowthLimitKiB);
    zt::test::WsClient after(server.port());
    ASSERT_EQ(after.connect("/echo"), beast::error_code{});
    ASSERT_EQ(after.write("after"), beast::error_code{});
    EXPECT_EQ(after.read(), "after");
}
