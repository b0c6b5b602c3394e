#include "web/detail/websocket_session.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

#include "web/detail/limits.h"
#include "web/log.h"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One WebSocket connection. Everything but `state_` is touched on the loop of its socket only:
// send(), shutdown() and forceClose() hand their work to it.
class Session final : public WebSocketConnection, public std::enable_shared_from_this<Session> {
  public:
    // The life of a session; it only moves down this list.
    enum class State {
        Accepting,  // the upgrade is being answered
        Open,       // messages are read and sent
        Closing,    // shutdown() was asked: what is queued goes out, then the close frame
        Closed,     // the controller has heard of the close; nothing more is sent
    };

    Session(tcp::socket socket, std::shared_ptr<WebSocketControllerBase> ctrl, InetAddress peer,
            double idleTimeoutSeconds)
        : stream_(std::move(socket)),
          ctrl_(std::move(ctrl)),
          peer_(std::move(peer)),
          idleTimeout_(idleTimeoutSeconds > 0 ? std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(idleTimeoutSeconds))
                                              : Clock::duration::zero()),
          heldTimer_(stream_.get_executor()) {}

    void start(const HttpRequestPtr& req) {
        beast::http::request<beast::http::empty_body> upgrade;
        upgrade.method(beast::http::verb::get);
        upgrade.target(req->path());
        upgrade.version(11);
        for (const auto& [k, v] : req->headers()) upgrade.insert(k, v);
        stream_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        stream_.async_accept(upgrade, [self = shared_from_this(), req](const beast::error_code& ec) {
            if (ec) {
                self->state_ = State::Closed;
                return;
            }
            self->state_ = State::Open;
            self->lastProgress_ = Clock::now();
            try {
                self->ctrl_->handleNewConnection(req, self);
            } catch (const std::exception& e) {
                logError(std::string("exception in websocket handler: ") + e.what());
            }
            self->read();
        });
    }

    // On the session's own loop (a controller answering a message) the message is queued at once, so
    // that the read that follows already sees what the session owes.
    void send(std::string_view message, WebSocketMessageType type) override {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this(), m = std::string(message),
                                                binary = type == WebSocketMessageType::Binary]() mutable {
            if (self->state_ != State::Open) return;
            self->owed_ += m.size();
            self->queue_.push_back({std::move(m), binary});
            if (self->writing_) return;
            // The client owed nothing until now, so its time to take this counts from here.
            self->lastProgress_ = Clock::now();
            self->writeNext();
        });
    }

    void shutdown() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->state_ != State::Open) return;
            self->state_ = State::Closing;
            // Messages sent before the shutdown still go out first.
            if (!self->writing_) self->startClose();
        });
    }

    void forceClose() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->fail(); });
    }

    bool connected() const override { return state_ != State::Closed; }
    const InetAddress& peerAddr() const override { return peer_; }

  private:
    struct Message {
        std::string data;
        bool binary;
    };

    bool held() const { return owed_ > limits::kMaxWebSocketUnsentBytes; }

    void read() {
        if (reading_ || state_ == State::Closed) return;
        if (held()) {
            watchHeld();
            return;
        }
        reading_ = true;
        stream_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
            self->reading_ = false;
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

    // Writes the next piece of the first message. Its buffer stays in the queue until the write's
    // handler has run, whatever closes the session meanwhile.
    void writeNext() {
        const Message& front = queue_.front();
        if (sentOfFront_ == 0) stream_.binary(front.binary);
        const std::size_t piece =
            std::min(limits::kWebSocketWritePieceBytes, front.data.size() - sentOfFront_);
        const bool fin = sentOfFront_ + piece == front.data.size();
        writing_ = true;
        stream_.async_write_some(
            fin, asio::buffer(front.data.data() + sentOfFront_, piece),
            [self = shared_from_this(), piece, fin](const beast::error_code& ec, std::size_t) {
                self->wrote(ec, piece, fin);
            });
    }

    void wrote(const beast::error_code& ec, std::size_t piece, bool fin) {
        writing_ = false;
        if (ec || state_ == State::Closed) {
            queue_.clear();
            owed_ = 0;
            sentOfFront_ = 0;
            if (ec) fail();
            return;
        }
        lastProgress_ = Clock::now();
        owed_ -= piece;
        sentOfFront_ += piece;
        if (fin) {
            queue_.pop_front();
            sentOfFront_ = 0;
        }
        if (!queue_.empty()) {
            writeNext();
        } else if (state_ == State::Closing) {
            startClose();
        }
        read();  // resumes reading once the session owes no more than the bound
    }

    // Held at the bound, a client that takes nothing for the idle time-out is dropped.
    void watchHeld() {
        if (idleTimeout_ == Clock::duration::zero() || heldTimerArmed_) return;
        heldTimerArmed_ = true;
        heldTimer_.expires_at(lastProgress_ + idleTimeout_);
        heldTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            self->heldTimerArmed_ = false;
            if (ec || self->state_ == State::Closed || !self->held()) return;
            if (Clock::now() - self->lastProgress_ >= self->idleTimeout_) {
                self->fail();
                return;
            }
            self->watchHeld();
        });
    }

    void startClose() {
        stream_.async_close(ws::close_code::normal, [self = shared_from_this()](const beast::error_code&) {
            // A pending read hears of the close itself.
            if (!self->reading_) self->closed();
        });
    }

    // Drops the connection: what is pending ends with an error, and the controller hears of it.
    void fail() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
        if (!reading_) closed();
    }

    void closed() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
        heldTimer_.cancel();
        // A write in progress still uses the front message; its handler empties the queue.
        if (!writing_) {
            queue_.clear();
            owed_ = 0;
            sentOfFront_ = 0;
        }
        try {
            ctrl_->handleConnectionClosed(shared_from_this());
        } catch (const std::exception& e) {
            logError(std::string("exception in websocket handler: ") + e.what());
        }
    }

    ws::stream<tcp::socket> stream_;
    std::shared_ptr<WebSocketControllerBase> ctrl_;
    InetAddress peer_;
    const Clock::duration idleTimeout_;
    asio::steady_timer heldTimer_;
    bool heldTimerArmed_ = false;
    beast::flat_buffer buffer_;
    std::deque<Message> queue_;
    std::size_t sentOfFront_ = 0;  // bytes of the first message already written
    std::size_t owed_ = 0;         // bytes queued and not yet written
    bool writing_ = false;         // a write is in flight
    bool reading_ = false;         // a read is in flight
    Clock::time_point lastProgress_;
    std::atomic<State> state_{State::Accepting};
};

}  // namespace

void startWebSocketSession(tcp::socket socket, const HttpRequestPtr& req,
                           std::shared_ptr<WebSocketControllerBase> controller, double idleTimeoutSeconds) {
    auto session = std::make_shared<Session>(std::move(socket), std::move(controller), req->peerAddr(),
                                             idleTimeoutSeconds);
    session->start(req);
}

}  // namespace web::detail
