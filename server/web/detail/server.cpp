#include "web/detail/server.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <vector>

#include "web/detail/limits.h"
#include "web/detail/loop_impl.h"
#include "web/detail/request_parser.h"
#include "web/detail/response_writer.h"
#include "web/detail/text.h"
#include "web/detail/websocket_session.h"
#include "web/detail/work_count.h"
#include "web/log.h"
#include "web/task.h"

namespace web::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using limits::kReadChunkBytes;

// Reads land here first, so that idle connections hold no buffer of their own.
thread_local char t_readBuffer[kReadChunkBytes];

InetAddress toInet(const tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return InetAddress(addr.to_string(), ep.port());
}

// Appends the bytes of `resp` (null: a 500) to `out`; a response that cannot be written leaves a 500 in
// its place. Returns how many bytes of the response's file or body follow them.
std::size_t writeReply(const HttpResponsePtr& resp, const ReplyInfo& info, std::string& out,
                       ConnectionField* field = nullptr) {
    const std::size_t before = out.size();
    try {
        if (resp) return writeResponse(*resp, info, out, field);
        writeStatusOnly(500, info, out, field);
    } catch (const std::exception& e) {
        logError(std::string("cannot write response: ") + e.what());
        out.resize(before);
        writeStatusOnly(500, info, out, field);
    }
    return 0;
}

// A response's file or large body, sent from the response itself after the output before it, and the
// output that follows it.
struct BodyPart {
    HttpResponsePtr resp;  // keeps the file open, or the body
    std::size_t offset = 0;
    std::size_t left = 0;
    std::string after;
};

// One reply as it leaves: its bytes, then those of a file or large body. The part is held apart so that
// the many replies without one stay small.
struct Reply {
    std::string bytes;
    std::unique_ptr<BodyPart> part;
    ConnectionField connection;  // in `bytes`
};

Reply makeReply(const HttpResponsePtr& resp, const ReplyInfo& info) {
    Reply r;
    const std::size_t partBytes = writeReply(resp, info, r.bytes, &r.connection);
    if (partBytes > 0) r.part = std::make_unique<BodyPart>(BodyPart{resp, 0, partBytes, {}});
    return r;
}

void releaseIfLarge(std::string& s) {
    if (s.capacity() > limits::kKeepBufferBytes) std::string().swap(s);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

class Connection;

// The open connections of one I/O loop. The loop owns them: a connection lives until it is closed,
// whatever its handlers still hold. Touched on the loop's own thread only.
using ConnectionList = std::list<std::shared_ptr<Connection>>;
thread_local ConnectionList t_open;

// The answer of one request: taken once, from any thread, and handed to the connection's loop.
class Responder final : public ReplyGuard {
  public:
    Responder(std::weak_ptr<Connection> conn, EventLoop& loop, std::uint64_t seq, ReplyInfo info)
        : conn_(std::move(conn)), loop_(loop), seq_(seq), info_(info), work_(WorkToken::begin()) {}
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
    WorkToken work_;  // released by the one reply
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The life of a connection; it only moves down this list.
    enum class State {
        Reading,    // requests are read and answered
        Draining,   // no more requests are read; closes once every answer is written
        Lingering,  // half-closed after the last answer; what the client still sends is dropped
        Upgraded,   // the socket belongs to a WebSocket session
        Closed,
    };

    Connection(tcp::socket socket, EventLoop& loop, const ServerConfig& config, const Router& router,
               HttpServer::Shared& shared)
        : socket_(std::move(socket)),
          loop_(loop),
          config_(config),
          router_(router),
          shared_(shared),
          timer_(socket_.get_executor()),
          parser_(ParseLimits{limits::kMaxHeadBytes, config.maxBodyBytes}) {}

    void start() {
        assertInLoop();
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        socket_.non_blocking(true, ec);
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) peer_ = toInet(remote);
        const auto local = socket_.local_endpoint(ec);
        if (!ec) local_ = toInet(local);
        t_open.push_front(shared_from_this());
        listed_ = t_open.begin();
        ++shared_.open;
        lastActive_ = Clock::now();
        // Accepted just before the listener closed: nothing of it was read, so it goes at once.
        if (shared_.stopping) {
            enter(State::Closed);
            return;
        }
        if (config_.idleTimeout > 0) rearmTimer(lastActive_ + seconds(config_.idleTimeout));
        waitRead();
    }

    // The server is stopping: a connection that owes nothing goes at once; one that does answers what
    // it owes (later requests get 503) and then closes.
    void beginStop() {
        assertInLoop();
        if (state_ != State::Reading) return;
        if (owesNothing()) {
            enter(State::Closed);
            return;
        }
        maybeFinish();
    }

    void deliver(std::uint64_t seq, Reply reply, bool close) {
        assertInLoop();
        if (!owes(seq)) return;
        Slot& s = slots_[seq - firstSeq_];
        s.reply = std::move(reply);
        s.ready = true;
        s.close = close;
        flush();
        afterAnswer();
    }

    // A reply made on the loop itself: when it is the next one owed, it is written straight into the
    // output, with no buffer of its own.
    void answer(std::uint64_t seq, const HttpResponsePtr& resp, const ReplyInfo& info) {
        assertInLoop();
        if (!owes(seq)) return;
        if (seq != firstSeq_) {
            deliver(seq, makeReply(resp, info), !info.keepAlive);
            return;
        }
        ReplyInfo sent = info;
        if (lastInStop()) sent.keepAlive = false;
        const std::size_t partBytes = writeReply(resp, sent, tailBytes());
        if (partBytes > 0) parts_.push_back(BodyPart{resp, 0, partBytes, {}});
        retireFirst(!sent.keepAlive);
        flush();
        afterAnswer();
    }

    // Between requests, with nothing owed to the client: the first to go when descriptors run out.
    bool idle() const {
        return state_ == State::Reading && owesNothing() && in_.empty() &&
               parser_.phase() == RequestParser::Phase::Idle;
    }
    Clock::time_point lastActive() const { return lastActive_; }
    void close() { enter(State::Closed); }

  private:
    struct Slot {
        Reply reply;
        bool ready = false;
        bool close = false;
        std::size_t requestBytes = 0;  // the request's body, held by its handler until it is answered
    };

    bool owesNothing() const { return slots_.empty() && !writing_ && unsentBytes() == 0; }

    // Answers queued for the client and not yet taken by the socket, a file's bytes counted in full.
    std::size_t unsentBytes() const {
        std::size_t n = out_.size() - outSent_;
        for (const BodyPart& b : parts_) n += b.left + b.after.size();
        return n;
    }

    // What the connection holds for its client beyond the output: requests in progress and answers that
    // wait for an earlier one.
    struct Pipeline {
        std::size_t inProgress = 0;
        std::size_t bytes = 0;
    };
    Pipeline pipeline() const {
        Pipeline p;
        for (const Slot& s : slots_) {
            if (!s.ready) {
                ++p.inProgress;
                p.bytes += s.requestBytes;
            } else {
                p.bytes += s.reply.bytes.size() + (s.reply.part ? s.reply.part->left : 0);
            }
        }
        return p;
    }

    // No more requests are taken while the pipeline is full, enough of them are in progress, or what the
    // connection holds for them passes the bound.
    bool readingHeld() const {
        if (slots_.size() >= config_.pipelining) return true;
        const Pipeline p = pipeline();
        return p.inProgress >= limits::kMaxRequestsInProgress ||
               p.bytes + unsentBytes() > limits::kMaxHeldBytes;
    }

    // The client takes none of its output while above the bound: reading is held on its account.
    bool outputHeld() const { return unsentBytes() > limits::kMaxHeldBytes; }

    void assertInLoop() const {
        if (!loop_.isInLoopThread()) {
            logFatal("an HTTP connection was touched outside its I/O loop");
            std::abort();
        }
    }

    // Every change of state_ happens here, with what entering the new state takes.
    void enter(State next) {
        assertInLoop();
        if (next <= state_) return;
        const auto self = shared_from_this();  // removing it from t_open may drop the last owner
        const State previous = state_;
        state_ = next;
        switch (next) {
            case State::Reading:
                break;
            case State::Draining:
                parser_ = RequestParser(ParseLimits{limits::kMaxHeadBytes, config_.maxBodyBytes});
                std::string().swap(in_);
                deadline_.reset();
                break;
            case State::Lingering: {
                boost::system::error_code ec;
                socket_.shutdown(tcp::socket::shutdown_send, ec);
                if (ec) {
                    enter(State::Closed);
                    return;
                }
                lingerEnd_ = Clock::now() + limits::kLinger;
                rearmTimer(lingerEnd_, true);
                waitRead();
                break;
            }
            case State::Upgraded:
            case State::Closed: {
                if (previous != State::Upgraded) --shared_.open;
                boost::system::error_code ec;
                timer_.cancel();
                if (next == State::Closed) socket_.close(ec);
                slots_.clear();
                std::string().swap(in_);
                std::string().swap(out_);
                outSent_ = 0;
                std::vector<BodyPart>().swap(parts_);
                t_open.erase(listed_);
                break;
            }
        }
    }

    // Requests are read straight into the connection's own small buffer: a read queued with a buffer
    // costs no system call of its own, where a wait for readiness costs one per request.
    void waitRead() {
        if (readWaiting_) return;
        if (state_ == State::Lingering) {
            readWaiting_ = true;
            socket_.async_wait(tcp::socket::wait_read,
                               [self = shared_from_this()](const boost::system::error_code& ec) {
                                   self->readWaiting_ = false;
                                   self->onRead(ec, 0);
                               });
            return;
        }
        // Input left over is taken before any more is read.
        if (state_ != State::Reading || !in_.empty() || readingHeld()) return;
        readWaiting_ = true;
        socket_.async_read_some(
            asio::buffer(inbox_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                self->readWaiting_ = false;
                self->onRead(ec, n);
            });
    }

    void onRead(const boost::system::error_code& ec, std::size_t n) {
        assertInLoop();
        if (state_ > State::Lingering) return;
        if (state_ == State::Lingering) {
            if (ec) {
                enter(State::Closed);
            } else {
                drainLinger();
            }
            return;
        }
        if (ec) {
            // The peer has finished sending; answer what it asked for, then close.
            enter(State::Draining);
            startWrite();
            return;
        }
        lastActive_ = Clock::now();
        dispatching_ = true;
        parse(std::string_view(inbox_.data(), n));
        dispatching_ = false;
        if (n == inbox_.size()) readMore();
        startWrite();
        resumeReading();
    }

    // A full small buffer: the rest is read on through the loop's large one.
    void readMore() {
        while (state_ == State::Reading && in_.empty() && !readingHeld()) {
            boost::system::error_code rec;
            const std::size_t n = socket_.read_some(asio::buffer(t_readBuffer, kReadChunkBytes), rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) return;
            if (rec) {
                enter(State::Draining);
                return;
            }
            lastActive_ = Clock::now();
            dispatching_ = true;
            parse(std::string_view(t_readBuffer, n));
            dispatching_ = false;
            if (n < kReadChunkBytes) return;
        }
    }

    // Feeds the parser and dispatches each request it completes; bytes beyond what the pipeline takes
    // wait in in_.
    void parse(std::string_view data) {
        while (!data.empty() && state_ == State::Reading) {
            if (readingHeld()) {
                in_.append(data);
                return;
            }
            const ParseOutcome o = parser_.feed(data);
            if (o.status == ParseStatus::Error) {
                failRequest(o.errorStatus);
                return;
            }
            data.remove_prefix(o.consumed);
            if (o.status == ParseStatus::Incomplete) return;
            handleRequest(parser_.take(), data.empty());
        }
    }

    // What a read leaves behind: the 100 Continue a waiting client is owed, and the deadline of a
    // request that is not complete yet.
    void afterInput() {
        if (state_ != State::Reading) return;
        if (slots_.empty() && parser_.takeContinue()) tailBytes() += "HTTP/1.1 100 Continue\r\n\r\n";
        const std::uint64_t seq = firstSeq_ + slots_.size();
        const auto phase = parser_.phase();
        double timeout = 0;
        if (phase == RequestParser::Phase::Idle) {
            deadline_.reset();
        } else if (phase == RequestParser::Phase::Head) {
            // The whole head must come within its time, however slowly its bytes trickle in.
            if (!deadline_ || deadlineSeq_ != seq || deadlinePhase_ != phase) timeout = config_.headTimeout;
        } else if (!deadline_ || deadlineSeq_ != seq || deadlinePhase_ != phase ||
                   parser_.bodyBytes() - progressMark_ >= limits::kBodyProgressBytes) {
            timeout = config_.bodyTimeout;
            progressMark_ = parser_.bodyBytes();
        }
        if (timeout > 0) {
            deadline_ = lastActive_ + seconds(timeout);
            deadlineSeq_ = seq;
            deadlinePhase_ = phase;
            rearmTimer(*deadline_);
        }
    }

    // Takes the input left over while reading was held, then reads on. The output is sent between
    // batches, since sending is what lets a held connection go on.
    void resumeReading() {
        if (dispatching_ || state_ != State::Reading) return;
        while (!in_.empty() && !readingHeld() && state_ == State::Reading) {
            std::string pending;
            pending.swap(in_);
            dispatching_ = true;
            parse(pending);
            dispatching_ = false;
            startWrite();
        }
        afterInput();
        startWrite();
        waitRead();
    }

    void handleRequest(HttpRequestPtr req, bool nothingFollows) {
        req->setPeerAddr(peer_);
        req->setLocalAddr(local_);
        const std::string& connection = req->getHeader("connection");
        ReplyInfo info;
        info.http10 = req->versionString() == "HTTP/1.0";
        info.keepAlive =
            info.http10 ? headerHasToken(connection, "keep-alive") : !headerHasToken(connection, "close");
        info.head = req->method() == Head;
        info.acceptGzip = config_.gzip && headerHasToken(req->getHeader("accept-encoding"), "gzip");

        if (shared_.stopping) {
            // Read after the stop began: not run, and the client learns so.
            failRequest(503);
            return;
        }

        if (req->method() == Get && headerHasToken(req->getHeader("upgrade"), "websocket") &&
            slots_.empty() && !writing_ && unsentBytes() == 0 && in_.empty() && nothingFollows) {
            if (auto ctrl = router_.webSocketFor(req->path())) {
                enter(State::Upgraded);
                boost::system::error_code ec;
                socket_.non_blocking(false, ec);
                startWebSocketSession(std::move(socket_), req, std::move(ctrl), config_.idleTimeout);
                return;
            }
        }

        const std::uint64_t seq = firstSeq_ + slots_.size();
        slots_.emplace_back().requestBytes = req->body().size();
        if (!info.keepAlive) enter(State::Draining);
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

    // Answers `status` after the requests already taken, and reads nothing more.
    void failRequest(int status) {
        enter(State::Draining);
        ReplyInfo info;
        info.keepAlive = false;
        Slot s;
        writeStatusOnly(status, info, s.reply.bytes);
        s.ready = true;
        s.close = true;
        slots_.push_back(std::move(s));
        flush();
    }

    // In a stop, the answer about to go out is the last this connection owes, and no more of a request
    // has been read: it tells the client to close, since a request it sent on would find the connection
    // closed. With a next request begun, that one is read and answered 503.
    bool lastInStop() const {
        return shared_.stopping && slots_.size() == 1 && in_.empty() &&
               parser_.phase() == RequestParser::Phase::Idle;
    }

    bool owes(std::uint64_t seq) const {
        return state_ <= State::Draining && seq >= firstSeq_ && seq - firstSeq_ < slots_.size();
    }

    void afterAnswer() {
        if (!dispatching_) startWrite();
        resumeReading();
    }

    // The first request owed has its answer in the output.
    void retireFirst(bool close) {
        slots_.pop_front();
        ++firstSeq_;
        if (close) {
            // Later requests on this connection are not answered.
            enter(State::Draining);
            firstSeq_ += slots_.size();
            slots_.clear();
        }
    }

    void flush() {
        while (!slots_.empty() && slots_.front().ready) {
            Slot& s = slots_.front();
            if (!s.close && lastInStop()) {
                closeConnection(s.reply.bytes, s.reply.connection);
                s.close = true;
            }
            std::string& dst = tailBytes();
            if (dst.empty()) {
                dst.swap(s.reply.bytes);
            } else {
                dst += s.reply.bytes;
            }
            if (s.reply.part) parts_.push_back(std::move(*s.reply.part));
            retireFirst(s.close);
        }
    }

    // Where the next bytes of output go: after the last file still to be sent, if any.
    std::string& tailBytes() { return parts_.empty() ? out_ : parts_.back().after; }

    // The output is sent at once while the socket takes it; only what it does not take waits for the
    // socket to become writable.
    void startWrite() {
        if (state_ > State::Draining || writing_) return;
        for (;;) {
            boost::system::error_code ec;
            if (outSent_ < out_.size()) {
                outSent_ +=
                    socket_.write_some(asio::buffer(out_.data() + outSent_, out_.size() - outSent_), ec);
            } else if (!parts_.empty() && parts_.front().left > 0) {
                sendPart(parts_.front(), ec);
            } else {
                out_.clear();
                releaseIfLarge(out_);
                outSent_ = 0;
                if (parts_.empty()) break;
                // The part is sent: what followed it is next.
                out_.swap(parts_.front().after);
                parts_.erase(parts_.begin());
                if (parts_.empty()) std::vector<BodyPart>().swap(parts_);
                continue;
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                waitWritable();
                return;
            }
            if (ec) {
                enter(State::Closed);
                return;
            }
            lastActive_ = Clock::now();
        }
        maybeFinish();
    }

    // Sends on from the response what the socket takes: a file without reading it into memory, a body
    // without copying it.
    void sendPart(BodyPart& b, boost::system::error_code& ec) {
        std::size_t n = 0;
        if (!b.resp->isFileResponse()) {
            n = socket_.write_some(asio::buffer(b.resp->body().data() + b.offset, b.left), ec);
        } else {
            auto offset = static_cast<off_t>(b.offset);
            const ssize_t sent =
                ::sendfile(socket_.native_handle(), b.resp->fileDescriptor(), &offset, b.left);
            if (sent < 0) {
                if (errno != EINTR) ec.assign(errno, boost::system::system_category());
                return;
            }
            if (sent == 0) {
                // The file became shorter than its announced length: the reply cannot be finished.
                ec = asio::error::eof;
                return;
            }
            n = static_cast<std::size_t>(sent);
        }
        b.offset += n;
        b.left -= n;
        if (b.left == 0) b.resp.reset();
    }

    void waitWritable() {
        writing_ = true;
        // Held above the bound: the idle time-out now counts from the last byte the client took.
        if (config_.idleTimeout > 0 && outputHeld()) rearmTimer(lastActive_ + seconds(config_.idleTimeout));
        socket_.async_wait(
            tcp::socket::wait_write,
            [self = shared_from_this()](const boost::system::error_code& ec) { self->onWritable(ec); });
    }

    void onWritable(const boost::system::error_code& ec) {
        assertInLoop();
        writing_ = false;
        if (state_ > State::Draining) return;
        if (ec) {
            enter(State::Closed);
            return;
        }
        startWrite();
        // What was sent may have brought the output under the bound.
        resumeReading();
    }

    void maybeFinish() {
        // In a stop, the last answer owed ends the connection as if the client had asked for a close.
        if (state_ == State::Reading && shared_.stopping && owesNothing()) enter(State::Draining);
        if (state_ == State::Draining && owesNothing()) enter(State::Lingering);
    }

    void drainLinger() {
        for (;;) {
            boost::system::error_code rec;
            socket_.read_some(asio::buffer(t_readBuffer, kReadChunkBytes), rec);
            if (rec == asio::error::would_block || rec == asio::error::try_again) break;
            if (rec) {
                enter(State::Closed);
                return;
            }
        }
        waitRead();
    }

    // One timer serves the idle time-out, the request deadlines and the linger. It is not moved on
    // every request: when it fires early it is armed again for the rest. `force` arms it even later
    // than it stands.
    void rearmTimer(Clock::time_point when, bool force = false) {
        if (timerArmed_ && when >= timerAt_ && !force) return;
        timerArmed_ = true;
        timerAt_ = when;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this(),
                           generation = ++timerGeneration_](const boost::system::error_code& ec) {
            if (ec || generation != self->timerGeneration_) return;
            self->timerArmed_ = false;
            self->onTimer();
        });
    }

    void onTimer() {
        assertInLoop();
        if (state_ > State::Lingering) return;
        const auto now = Clock::now();
        if (state_ == State::Lingering) {
            if (now >= lingerEnd_) {
                enter(State::Closed);
            } else {
                rearmTimer(lingerEnd_);
            }
            return;
        }
        if (deadline_ && now >= *deadline_) {
            if (readingHeld()) {
                // Not read on because of what the connection already holds for its client, not because
                // the client is slow: its time runs again from here. Held by output that the client
                // takes, it is reading, and its next request may already be here; one that takes none
                // is left to the idle time-out.
                deadline_ = now + seconds(deadlinePhase_ == RequestParser::Phase::Head ? config_.headTimeout
                                                                                       : config_.bodyTimeout);
            } else {
                // A request whose head or body does not arrive in time is cut, so that a slow client
                // cannot keep its connection for good.
                failRequest(408);
                startWrite();
                if (state_ > State::Draining) return;
            }
        }
        const bool busy = !slots_.empty() || writing_;
        // Output above the bound holds reading, so a client that takes none of it is idle both ways.
        const bool held = outputHeld();
        std::optional<Clock::time_point> next = deadline_;
        if (config_.idleTimeout > 0) {
            const auto timeout = seconds(config_.idleTimeout);
            if ((!busy || held) && now - lastActive_ >= timeout) {
                enter(State::Closed);
                return;
            }
            const auto idleAt = busy && !held ? now + timeout : lastActive_ + timeout;
            if (!next || idleAt < *next) next = idleAt;
        }
        if (next) rearmTimer(*next);
    }

    tcp::socket socket_;
    EventLoop& loop_;
    const ServerConfig& config_;
    const Router& router_;
    HttpServer::Shared& shared_;
    asio::steady_timer timer_;
    RequestParser parser_;
    std::array<char, limits::kInlineReadBytes> inbox_;
    InetAddress peer_;
    InetAddress local_;
    ConnectionList::iterator listed_;  // its place in t_open

    State state_ = State::Reading;
    bool readWaiting_ = false;  // a wait for input is pending
    bool writing_ = false;      // a write is in flight
    bool dispatching_ = false;  // requests of the current input are being handed out

    Clock::time_point lastActive_;
    std::optional<Clock::time_point> deadline_;  // of the request in progress
    std::uint64_t deadlineSeq_ = 0;              // which request, and in which phase, it was set for
    RequestParser::Phase deadlinePhase_ = RequestParser::Phase::Idle;
    std::size_t progressMark_ = 0;  // body bytes when the body deadline was last set
    Clock::time_point lingerEnd_;
    bool timerArmed_ = false;
    Clock::time_point timerAt_;
    std::uint64_t timerGeneration_ = 0;

    std::string in_;          // input not taken yet while reading was held
    std::deque<Slot> slots_;  // requests in order, answered or not
    std::uint64_t firstSeq_ = 0;
    std::string out_;  // answered and not yet taken by the socket, from outSent_ on
    std::size_t outSent_ = 0;
    std::vector<BodyPart> parts_;  // in order after out_, each followed by its own bytes
};

// Closes up to `count` of this loop's idle connections, those idle longest first.
std::size_t shedIdleConnections(std::size_t count) {
    std::vector<std::shared_ptr<Connection>> idle;
    for (const auto& c : t_open) {
        if (c->idle()) idle.push_back(c);
    }
    count = std::min(count, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const auto& a, const auto& b) { return a->lastActive() < b->lastActive(); });
    for (std::size_t i = 0; i < count; ++i) idle[i]->close();
    return count;
}

void Responder::reply(const HttpResponsePtr& resp) {
    if (answered_.exchange(true)) {
        logWarn("response callback called more than once; the extra reply is dropped");
        return;
    }
    // The connection still owes the answer, so a stop keeps waiting for it after the token goes.
    const WorkToken work = std::move(work_);
    auto conn = conn_.lock();
    if (!conn) return;
    if (loop_.isInLoopThread()) {
        conn->answer(seq_, resp, info_);
        return;
    }
    // Serialised on the answering thread, so that compression stays off the I/O loop.
    asio::post(ioOf(loop_),
               [conn = std::move(conn), seq = seq_, reply = makeReply(resp, info_),
                close = !info_.keepAlive]() mutable { conn->deliver(seq, std::move(reply), close); });
}

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory;
}

}  // namespace

struct HttpServer::Listener : std::enable_shared_from_this<Listener> {
    Listener(EventLoop& acceptLoop, std::vector<EventLoop*> loops, const ServerConfig& config,
             const Router& router, HttpServer::Shared& shared)
        : acceptor(ioOf(acceptLoop)),
          retry(ioOf(acceptLoop)),
          loops(std::move(loops)),
          config(config),
          router(router),
          shared(shared) {}

    void accept() {
        EventLoop* target = loops[next++ % loops.size()];
        acceptor.async_accept(ioOf(*target), [self = shared_from_this(), target](
                                                 const boost::system::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
            if (ec) {
                self->onAcceptFailed(ec);
                return;
            }
            self->retryDelay = limits::kAcceptRetryFirst;
            asio::post(ioOf(*target), [s = std::move(socket), target, &config = self->config,
                                       &router = self->router, &shared = self->shared]() mutable {
                std::make_shared<Connection>(std::move(s), *target, config, router, shared)->start();
            });
            self->accept();
        });
    }

    // Out of descriptors: the loops close idle keep-alive connections to make room, and the accept is
    // tried again after a pause, so that new clients are served instead of waiting for the idle
    // time-out. Reported once per interval, not per attempt.
    void onAcceptFailed(const boost::system::error_code& ec) {
        const bool noDescriptors = outOfDescriptors(ec);
        if (noDescriptors) {
            for (EventLoop* loop : loops) {
                asio::post(ioOf(*loop), [] { shedIdleConnections(limits::kShedBatch); });
            }
        }
        ++failures;
        const auto now = Clock::now();
        if (now - lastReport >= limits::kAcceptReportInterval) {
            logError("accept failed: " + ec.message() + (noDescriptors ? "; closing idle connections" : "") +
                     " (" + std::to_string(failures) + " failed accepts since the last report)");
            lastReport = now;
            failures = 0;
        }
        retry.expires_after(retryDelay);
        retryDelay = std::min<Clock::duration>(retryDelay * 2, limits::kAcceptRetryLast);
        retry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e) self->accept();
        });
    }

    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::vector<EventLoop*> loops;
    std::size_t next = 0;
    Clock::duration retryDelay = limits::kAcceptRetryFirst;
    Clock::time_point lastReport;
    std::uint64_t failures = 0;  // since the last report
    const ServerConfig& config;
    const Router& router;
    HttpServer::Shared& shared;
};

HttpServer::HttpServer(const ServerConfig& config, const Router& router) : config_(config), router_(router) {}
HttpServer::~HttpServer() = default;

std::uint16_t HttpServer::listen(const std::string& address, std::uint16_t port, EventLoop* acceptLoop,
                                 const std::vector<EventLoop*>& ioLoops) {
    auto listener = std::make_shared<Listener>(*acceptLoop, ioLoops, config_, router_, shared_);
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

void HttpServer::beginStop(const std::vector<EventLoop*>& ioLoops) {
    if (shared_.stopping.exchange(true)) return;
    stop();
    for (EventLoop* loop : ioLoops) {
        asio::post(ioOf(*loop), [] {
            // beginStop may close a connection, which takes it out of t_open.
            const std::vector<std::shared_ptr<Connection>> open(t_open.begin(), t_open.end());
            for (const auto& c : open) c->beginStop();
        });
    }
}

}  // namespace web::detail
