#include "web/detail/websocket_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "web/log.h"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session final : public WebSocketConnection, public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<WebSocketControllerBase> ctrl, InetAddress peer)
        : stream_(std::move(socket)), ctrl_(std::move(ctrl)), peer_(std::move(peer)) {}

    void start(const HttpRequestPtr& req) {
        beast::http::request<beast::http::empty_body> upgrade;
        upgrade.method(beast::http::verb::get);
        upgrade.target(req->path());
        upgrade.version(11);
        for (const auto& [k, v] : req->headers()) upgrade.insert(k, v);
        stream_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        stream_.async_accept(upgrade, [self = shared_from_this(), req](const beast::error_code& ec) {
            if (ec) {
                self->open_ = false;
                return;
            }
            try {
                self->ctrl_->handleNewConnection(req, self);
            } catch (const std::exception& e) {
                logError(std::string("exception in websocket handler: ") + e.what());
            }
            self->read();
        });
    }

    void send(std::string_view message, WebSocketMessageType type) override {
        asio::post(stream_.get_executor(), [self = shared_from_this(), m = std::string(message),
                                            binary = type == WebSocketMessageType::Binary] {
            if (!self->open_ || self->closing_) return;
            self->queue_.emplace_back(std::move(m), binary);
            if (self->queue_.size() == 1) self->writeNext();
        });
    }

    void shutdown() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (!self->open_ || self->closing_) return;
            self->closing_ = true;
            // Messages sent before the shutdown still go out first.
            if (self->queue_.empty()) self->startClose();
        });
    }

    void forceClose() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            beast::error_code ec;
            beast::get_lowest_layer(self->stream_).close(ec);
        });
    }

    bool connected() const override { return open_; }
    const InetAddress& peerAddr() const override { return peer_; }

  private:
    void read() {
        stream_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
            if (ec) {
                self->closed();
                return;
            }
            const auto type =
                self->stream_.got_text() ? WebSocketMessageType::Text : WebSocketMessageType::Binary;
            std::string message = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            try {
                self->ctrl_->handleNewMessage(self, std::move(message), type);
            } catch (const std::exception& e) {
                logError(std::string("exception in websocket handler: ") + e.what());
            }
            self->read();
        });
    }

    void writeNext() {
        stream_.binary(queue_.front().second);
        stream_.async_write(asio::buffer(queue_.front().first),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                                if (ec) {
                                    self->queue_.clear();
                                    return;
                                }
                                self->queue_.pop_front();
                                if (!self->queue_.empty())
                                    self->writeNext();
                                else if (self->closing_)
                                    self->startClose();
                            });
    }

    void startClose() {
        stream_.async_close(ws::close_code::normal, [self = shared_from_this()](const beast::error_code&) {});
    }

    void closed() {
        if (!open_) return;
        open_ = false;
        queue_.clear();
        try {
            ctrl_->handleConnectionClosed(shared_from_this());
        } catch (const std::exception& e) {
            logError(std::string("exception in websocket handler: ") + e.what());
        }
    }

    ws::stream<tcp::socket> stream_;
    std::shared_ptr<WebSocketControllerBase> ctrl_;
    InetAddress peer_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<std::string, bool>> queue_;
    std::atomic<bool> open_{true};
    bool closing_ = false;
};

}  // namespace

void startWebSocketSession(tcp::socket socket, const HttpRequestPtr& req,
                           std::shared_ptr<WebSocketControllerBase> controller) {
    auto session = std::make_shared<Session>(std::move(socket), std::move(controller), req->peerAddr());
    session->start(req);
}

}  // namespace web::detail
