// WebSocket controllers over a real loopback socket, driven by a Boost.Beast client.
#include <gtest/gtest.h>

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
#include "web/app.h"
#include "web/log.h"
#include "web/websocket.h"
#include "ws_client.h"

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

std::uint16_t port() {
    static const zt::test::AppThread server([](web::App& app) {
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
