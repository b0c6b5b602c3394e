// WebSocket controllers over a real loopback socket, driven by a Boost.Beast client.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/app.h"
#include "web/log.h"
#include "web/websocket.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct ConnState {
    int serial = 0;
    int messages = 0;
};

// Echoes every message; "?count" answers this connection's message count, "?burst N" sends N numbered
// messages from another thread and then shuts the connection down.
class EchoController : public web::WebSocketController<EchoController, false> {
  public:
    void handleNewConnection(const web::HttpRequestPtr& req, const web::WebSocketConnectionPtr& conn) override {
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

struct Server {
    std::uint16_t port = 0;
    std::thread thread;
    Server() {
        web::setLogLevel(web::LogLevel::Fatal);
        auto& app = web::app();
        app.addListener("127.0.0.1", 0).setThreadNum(2).registerWebSocketController("/echo", g_echo);
        app.registerHandler("/plain", [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
            cb(web::HttpResponse::newHttpResponse());
        });
        std::promise<void> started;
        auto ready = started.get_future();
        app.getLoop()->queueInLoop([&started] { started.set_value(); });
        thread = std::thread([] { web::app().run(); });
        if (ready.wait_for(20s) != std::future_status::ready) throw std::runtime_error("server did not start");
        port = app.listeningPorts().at(0);
    }
    ~Server() {
        web::app().quit();
        if (thread.joinable()) thread.join();
    }
};

std::uint16_t port() {
    static Server s;
    return s.port;
}

// A WebSocket client whose every operation gives up after a time-out instead of hanging the test.
class Client {
  public:
    beast::error_code connect(const std::string& target, int* status = nullptr) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), ec);
        if (ec) return ec;
        ws::response_type res;
        ec = wait([&](auto h) { ws_.async_handshake(res, "127.0.0.1", target, h); });
        if (status) *status = res.result_int();
        return ec;
    }
    beast::error_code write(const std::string& m, bool binary = false) {
        ws_.binary(binary);
        return wait([&](auto h) { ws_.async_write(asio::buffer(m), h); });
    }
    // The next message, or "<error: ...>".
    std::string read(bool* text = nullptr) {
        buffer_.clear();
        const auto ec = wait([&](auto h) { ws_.async_read(buffer_, h); });
        if (ec) return "<error: " + ec.message() + ">";
        if (text) *text = ws_.got_text();
        return beast::buffers_to_string(buffer_.data());
    }
    beast::error_code close() {
        return wait([&](auto h) { ws_.async_close(ws::close_code::normal, h); });
    }
    void drop() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }
    ws::stream<tcp::socket>& stream() { return ws_; }

  private:
    template <typename Start>
    beast::error_code wait(Start start) {
        beast::error_code result = asio::error::timed_out;
        bool done = false;
        start([&](beast::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        io_.restart();
        io_.run_for(10s);
        if (!done) {
            drop();
            io_.restart();
            io_.run();
            result = asio::error::timed_out;
        }
        return result;
    }

    asio::io_context io_;
    ws::stream<tcp::socket> ws_{io_};
    beast::flat_buffer buffer_;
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
