// A WebSocket client on Boost.Beast for tests over loopback: every operation gives up after a time-out
// instead of hanging the test. Header-only, so that it compiles with the Asio configuration of the
// test that includes it (which links zt_web).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace zt::test {

class WsClient {
  public:
    using error_code = boost::beast::error_code;
    using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    explicit WsClient(std::uint16_t port) : port_(port) {}

    // Connects to 127.0.0.1 and upgrades at target; status gets the handshake's HTTP status.
    error_code connect(const std::string& target, int* status = nullptr) {
        error_code ec;
        boost::beast::get_lowest_layer(ws_).connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
        if (ec) return ec;
        boost::beast::websocket::response_type res;
        ec = wait([&](auto h) { ws_.async_handshake(res, "127.0.0.1", target, h); });
        if (status) *status = res.result_int();
        return ec;
    }
    error_code write(const std::string& m, bool binary = false) {
        ws_.binary(binary);
        return wait([&](auto h) { ws_.async_write(boost::asio::buffer(m), h); });
    }
    // The next message, or "<error: ...>"; text tells whether it came as a text message.
    std::string read(bool* text = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        buffer_.clear();
        const auto ec = wait([&](auto h) { ws_.async_read(buffer_, h); }, limit);
        if (ec) return "<error: " + ec.message() + ">";
        if (text) *text = ws_.got_text();
        return boost::beast::buffers_to_string(buffer_.data());
    }
    error_code close() {
        return wait([&](auto h) { ws_.async_close(boost::beast::websocket::close_code::normal, h); });
    }
    void drop() {
        error_code ec;
        boost::beast::get_lowest_layer(ws_).close(ec);
    }
    Stream& stream() { return ws_; }

  private:
    template <typename Start>
    error_code wait(Start start, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        error_code result = boost::asio::error::timed_out;
        bool done = false;
        start([&](error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            drop();
            io_.restart();
            io_.run();
            result = boost::asio::error::timed_out;
        }
        return result;
    }

    std::uint16_t port_;
    boost::asio::io_context io_;
    Stream ws_{io_};
    boost::beast::flat_buffer buffer_;
};

}  // namespace zt::test
