#include "web/detail/server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <stdexcept>

#include "web/detail/loop_impl.h"
#include "web/detail/request_parser.h"
#include "web/detail/response_writer.h"
#include "web/detail/text.h"
#include "web/detail/websocket_session.h"
#include "web/log.h"
#include "web/task.h"

namespace web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kKeepCapacity = 16 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);

// Reads land here first, so that idle connections hold no buffer of their own.
thread_local char t_readBuffer[kReadChunk];

InetAddress toInet(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return InetAddress(addr.to_string(), ep.port());
}

void releaseIfLarge(std::string& s) {
    if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

class Connection;

// The answer of one request: taken once, from any thread, and handed to the connection's loop.
class Responder final : public ReplyGuard {
  public:
    Responder(std::weak_ptr<Connection> conn, EventLoop& loop, std::uint64_t seq, ReplyInfo info)
        : conn_(std::move(conn)), loop_(loop), seq_(seq), info_(info) {}
    ~Responder() override {
        if (!answered_.load()) {
            logError("a request handler dropped its response callback without answering");
            reply(nullptr);
        }
    }

    void reply(const HttpResponsePtr& resp);
    void failWithInternalError() override {
        if (!answered_.load()) reply(HttpResponse::newHttpResponse(k500InternalServerError, CT_TEXT_HTML));
    }

  private:
    std::weak_ptr<Connection> conn_;
    EventLoop& loop_;
    const std::uint64_t seq_;
    const ReplyInfo info_;
    std::atomic<bool> answered_{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, EventLoop& loop, const ServerConfig& config, const Router& router)
        : socket_(std::move(socket)),
          loop_(loop),
          config_(config),
          router_(router),
          idle_(socket_.get_executor()) {}

    void start() {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        socket_.non_blocking(true, ec);
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) peer_ = toInet(remote);
        const auto local = socket_.local_endpoint(ec);
        if (!ec) local_ = toInet(local);
        lastActive_ = Clock::now();
        armIdle(config_.idleTimeout);
        waitRead();
    }

    void deliver(std::uint64_t seq, std::string data, bool close) {
        if (closed_ || seq < firstSeq_ || seq - firstSeq_ >= slots_.size()) return;
        Slot& s = slots_[seq - firstSeq_];
        s.data = std::move(data);
        s.ready = true;
        s.close = close;
        flush();
        if (!processing_) startWrite();
        resumeReading();
    }

  private:
    struct Slot {
        std::string data;
        bool ready = false;
        bool close = false;
    };

    void waitRead() {
        if (reading_ || stopped_ || closed_ || slots_.size() >= config_.pipelining) return;
        reading_ = true;
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               self->reading_ = false;
                               self->onReadable(ec);
                           });
    }

    void onReadable(const boost::system::error_code& ec) {
        if (closed_) return;
        if (ec) {
            close();
            return;
        }
        if (lingering_) {
            drainLinger();
            return;
        }
        for (;;) {
            boost::system::error_code rec;
            const std::size_t n = socket_.read_some(asio::buffer(t_readBuffer, kReadChunk), rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) {
                // The peer has finished sending; answer what it asked for, then close.
                stopped_ = true;
                closing_ = true;
                in_.clear();
                maybeFinish();
                return;
            }
            lastActive_ = Clock::now();
            process(t_readBuffer, n);
            if (stopped_ || closed_ || n < kReadChunk || slots_.size() >= config_.pipelining) break;
        }
        waitRead();
    }

    void process(const char* data, std::size_t n) {
        processing_ = true;
        if (in_.empty()) {
            const std::size_t used = parseAll(std::string_view(data, n));
            if (!stopped_ && used < n) in_.assign(data + used, n - used);
        } else {
            in_.append(data, n);
            if (need_ == 0 || in_.size() >= need_) consumeBuffered();
        }
        processing_ = false;
        startWrite();
    }

    void consumeBuffered() {
        const std::size_t used = parseAll(in_);
        if (stopped_) {
            std::string().swap(in_);
            return;
        }
        in_.erase(0, used);
        if (in_.empty()) std::string().swap(in_);
    }

    std::size_t parseAll(std::string_view data) {
        const ParseLimits limits{64 * 1024, config_.maxBodyBytes};
        std::size_t pos = 0;
        while (!stopped_ && !closed_ && pos < data.size() && slots_.size() < config_.pipelining) {
            auto req = HttpRequest::newHttpRequest();
            const ParseOutcome o = parseRequest(data.substr(pos), limits, *req);
            if (o.status == ParseStatus::Incomplete) {
                need_ = o.needTotal;
                if (o.expectContinue && slots_.empty() && !continueSent_) {
                    continueSent_ = true;
                    out_ += "HTTP/1.1 100 Continue\r\n\r\n";
                }
                break;
            }
            if (o.status == ParseStatus::Error) {
                failRequest(o.errorStatus);
                break;
            }
            pos += o.consumed;
            need_ = 0;
            continueSent_ = false;
            handleRequest(std::move(req));
        }
        return pos;
    }

    void handleRequest(HttpRequestPtr req) {
        req->setPeerAddr(peer_);
        req->setLocalAddr(local_);
        const std::string& connection = req->getHeader("connection");
        ReplyInfo info;
        info.http10 = req->versionString() == "HTTP/1.0";
        info.keepAlive =
            info.http10 ? headerHasToken(connection, "keep-alive") : !headerHasToken(connection, "close");
        info.head = req->method() == Head;
        info.acceptGzip = config_.gzip && headerHasToken(req->getHeader("accept-encoding"), "gzip");

        if (req->method() == Get && headerHasToken(req->getHeader("upgrade"), "websocket") &&
            slots_.empty() && !writing_ && out_.empty() && in_.empty()) {
            if (auto ctrl = router_.webSocketFor(req->path())) {
                closed_ = true;
                boost::system::error_code ec;
                idle_.cancel();
                socket_.non_blocking(false, ec);
                startWebSocketSession(std::move(socket_), req, std::move(ctrl));
                return;
            }
        }

        const std::uint64_t seq = firstSeq_ + slots_.size();
        slots_.emplace_back();
        if (!info.keepAlive) stopped_ = true;
        auto responder = std::make_shared<Responder>(weak_from_this(), loop_, seq, info);
        auto ctx = std::make_shared<RequestContext>();
        ctx->req = std::move(req);
        ctx->callback = [responder](const HttpResponsePtr& resp) { responder->reply(resp); };
        ctx->responder = std::move(responder);
        ReplyGuardScope scope(ctx);
        try {
            router_.dispatch(*ctx);
        } catch (const std::exception& e) {
            logError(std::string("exception in request handler for ") + ctx->req->path() + ": " + e.what());
            ctx->failWithInternalError();
        } catch (...) {
            logError("unknown exception in request handler for " + ctx->req->path());
            ctx->failWithInternalError();
        }
    }

    void failRequest(int status) {
        stopped_ = true;
        ReplyInfo info;
        info.keepAlive = false;
        Slot s;
        writeStatusOnly(status, info, s.data);
        s.ready = true;
        s.close = true;
        slots_.push_back(std::move(s));
        flush();
    }

    void flush() {
        while (!slots_.empty() && slots_.front().ready) {
            Slot& s = slots_.front();
            std::string& dst = writing_ ? next_ : out_;
            if (dst.empty()) {
                dst.swap(s.data);
            } else {
                dst += s.data;
            }
            const bool close = s.close;
            slots_.pop_front();
            ++firstSeq_;
            if (close) {
                // Later requests on this connection are not answered.
                stopped_ = true;
                closing_ = true;
                firstSeq_ += slots_.size();
                slots_.clear();
                break;
            }
        }
    }

    void resumeReading() {
        if (processing_ || stopped_ || closed_ || reading_ || slots_.size() >= config_.pipelining) return;
        if (!in_.empty() && (need_ == 0 || in_.size() >= need_)) {
            processing_ = true;
            consumeBuffered();
            processing_ = false;
            startWrite();
        }
        waitRead();
    }

    void startWrite() {
        if (closed_ || writing_) return;
        if (out_.empty()) {
            maybeFinish();
            return;
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(const boost::system::error_code& ec) {
        writing_ = false;
        if (closed_) return;
        if (ec) {
            close();
            return;
        }
        lastActive_ = Clock::now();
        out_.clear();
        releaseIfLarge(out_);
        if (!next_.empty()) out_.swap(next_);
        startWrite();
    }

    void maybeFinish() {
        if (closing_ && !closed_ && !lingering_ && slots_.empty() && !writing_ && out_.empty() &&
            next_.empty()) {
            gracefulClose();
        }
    }

    // Half-closes and reads what the client still sends for a moment, so that our last reply is not lost
    // to a reset.
    void gracefulClose() {
        lingering_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            close();
            return;
        }
        idle_.cancel();
        armIdleAt(Clock::now() + kLinger);
        lingerWait();
    }

    void lingerWait() {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) {
                               if (self->closed_) return;
                               if (ec) {
                                   self->close();
                                   return;
                               }
                               self->drainLinger();
                           });
    }

    void drainLinger() {
        for (;;) {
            boost::system::error_code rec;
            socket_.read_some(asio::buffer(t_readBuffer, kReadChunk), rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) {
                close();
                return;
            }
        }
        lingerWait();
    }

    void armIdle(double seconds) {
        if (seconds <= 0) return;
        armIdleAt(lastActive_ +
                  std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    }

    void armIdleAt(Clock::time_point when) {
        idle_.expires_at(when);
        idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->onIdle();
        });
    }

    // The timer is not moved on every request: when it fires early it is armed again for the rest.
    void onIdle() {
        if (closed_) return;
        if (lingering_) {
            close();
            return;
        }
        const auto timeout =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config_.idleTimeout));
        const auto now = Clock::now();
        const bool busy = !slots_.empty() || writing_;
        if (!busy && now - lastActive_ >= timeout) {
            close();
            return;
        }
        armIdleAt(busy ? now + timeout : lastActive_ + timeout);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ec;
        idle_.cancel();
        socket_.close(ec);
        slots_.clear();
        std::string().swap(in_);
        std::string().swap(out_);
        std::string().swap(next_);
    }

    tcp::socket socket_;
    EventLoop& loop_;
    const ServerConfig& config_;
    const Router& router_;
    asio::steady_timer idle_;
    InetAddress peer_;
    InetAddress local_;
    Clock::time_point lastActive_;

    std::string in_;          // bytes of a request not complete yet
    std::size_t need_ = 0;    // bytes `in_` must hold before parsing again, when known
    std::deque<Slot> slots_;  // requests in order, answered or not
    std::uint64_t firstSeq_ = 0;
    std::string out_;   // being written
    std::string next_;  // ready while a write is in progress

    bool reading_ = false;
    bool writing_ = false;
    bool processing_ = false;
    bool stopped_ = false;  // no more requests are read
    bool closing_ = false;  // close once everything is answered and written
    bool lingering_ = false;
    bool closed_ = false;
    bool continueSent_ = false;
};

void Responder::reply(const HttpResponsePtr& resp) {
    if (answered_.exchange(true)) {
        logWarn("response callback called more than once; the extra reply is dropped");
        return;
    }
    auto conn = conn_.lock();
    if (!conn) return;
    // Serialised on the answering thread, so that compression and file reads stay off the I/O loop.
    std::string data;
    try {
        if (resp) {
            writeResponse(*resp, info_, data);
        } else {
            writeStatusOnly(500, info_, data);
        }
    } catch (const std::exception& e) {
        logError(std::string("cannot write response: ") + e.what());
        data.clear();
        writeStatusOnly(500, info_, data);
    }
    const bool close = !info_.keepAlive;
    if (loop_.isInLoopThread()) {
        conn->deliver(seq_, std::move(data), close);
    } else {
        asio::post(ioOf(loop_), [conn = std::move(conn), seq = seq_, data = std::move(data),
                                 close]() mutable { conn->deliver(seq, std::move(data), close); });
    }
}

}  // namespace

struct HttpServer::Listener : std::enable_shared_from_this<Listener> {
    Listener(EventLoop& acceptLoop, std::vector<EventLoop*> loops, const ServerConfig& config,
             const Router& router)
        : acceptor(ioOf(acceptLoop)),
          retry(ioOf(acceptLoop)),
          loops(std::move(loops)),
          config(config),
          router(router) {}

    void accept() {
        EventLoop* target = loops[next++ % loops.size()];
        acceptor.async_accept(ioOf(*target), [self = shared_from_this(), target](
                                                 const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or similar: wait a little instead of spinning.
                logError("accept failed: " + ec.message());
                self->retry.expires_after(std::chrono::milliseconds(100));
                self->retry.async_wait([self](const boost::system::error_code& e) {
                    if (!e) self->accept();
                });
                return;
            }
            asio::post(ioOf(*target), [s = std::move(socket), target, &config = self->config,
                                       &router = self->router]() mutable {
                std::make_shared<Connection>(std::move(s), *target, config, router)->start();
            });
            self->accept();
        });
    }

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::vector<EventLoop*> loops;
    std::size_t next = 0;
    const ServerConfig& config;
    const Router& router;
};

HttpServer::HttpServer(const ServerConfig& config, const Router& router) : config_(config), router_(router) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::listen(const std::string& address, std::uint16_t port, EventLoop* acceptLoop,
                                 const std::vector<EventLoop*>& ioLoops) {
    auto listener = std::make_shared<Listener>(*acceptLoop, ioLoops, config_, router_);
    boost::system::error_code ec;
    tcp::endpoint ep;
    const auto addr = asio::ip::make_address(address, ec);
    if (!ec) {
        ep = tcp::endpoint(addr, port);
    } else {
        tcp::resolver resolver(ioOf(*acceptLoop));
        const auto results = resolver.resolve(address, std::to_string(port), ec);
        if (ec || results.empty()) throw std::runtime_error("Cannot resolve listener address " + address);
        ep = results.begin()->endpoint();
    }
    auto& a = listener->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("Cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 ec.message());
    }
    const std::uint16_t bound = a.local_endpoint().port();
    listeners_.push_back(listener);
    asio::post(ioOf(*acceptLoop), [listener] { listener->accept(); });
    return bound;
}

void HttpServer::stop() {
    for (auto& l : listeners_) {
        asio::post(l->acceptor.get_executor(), [l] {
            boost::system::error_code ec;
            l->acceptor.close(ec);
            l->retry.cancel();
        });
    }
    listeners_.clear();
}

}  // namespace web::detail
