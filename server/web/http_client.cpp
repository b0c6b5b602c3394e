/*
 * Sends HTTP/1.1 requests to one host and port over Boost.Asio and Beast, opening a new connection
 * for each request. sendRequest turns the request into a Wire on the caller's thread, then posts
 * to the loop's io_context. There an Exchange resolves, connects, writes the head and body, reads
 * the final answer and turns it into an HttpResponse. Every pending handler holds the Exchange
 * through shared_from_this, and its done_ flag lets only the first of completion, error or
 * time-out reach the callback. sendRequestCoro wraps the callback form in an awaiter that resumes
 * the coroutine and throws HttpException on failure.
 */
#include "web/http_client.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <optional>
#include <string_view>

#include "web/app.h"
#include "web/detail/limits.h"
#include "web/detail/loop_impl.h"
#include "web/detail/text.h"
#include "web/detail/work_count.h"
#include "web/log.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string_view reqResultText(ReqResult r) {
    switch (r) {
        case ReqResult::Ok:
            return "OK";
        case ReqResult::BadResponse:
            return "bad response";
        case ReqResult::NetworkFailure:
            return "network failure";
        case ReqResult::BadServerAddress:
            return "bad server address";
        case ReqResult::Timeout:
            return "timeout";
        case ReqResult::HandshakeError:
            return "handshake error";
    }
    // Reached only for a value outside the named enumerators, such as an integer cast to
    // ReqResult.
    return "unknown";
}

namespace {

// Names the client writes itself or that describe a single connection. They are dropped from
// outgoing request headers and from received response headers, so the Host, Content-Length and
// Connection lines written below are never duplicated.
bool hopByHop(std::string_view name) {
    return detail::iequals(name, "content-length") || detail::iequals(name, "transfer-encoding") ||
           detail::iequals(name, "connection") || detail::iequals(name, "keep-alive") ||
           detail::iequals(name, "host");
}

// A request as it goes out: its head, then its body. The body is sent from the request itself, which the
// wire keeps, so that a large one is never copied; only parameters added to a form post make a body of
// its own.
struct Wire {
    std::string head;
    // Holds the request alive until the write completes, because body() points into it rather than
    // into a copy.
    HttpRequestPtr req;
    // Set only for a form post that has added parameters. It holds the request body plus those
    // parameters.
    std::optional<std::string> formBody;

    std::string_view body() const { return formBody ? std::string_view(*formBody) : req->getBody(); }
};

// For a GET with query "a=1" and an added parameter ("b","2"), the request line's query becomes
// "a=1&b=2". For a form POST with body "a=1", formBody becomes "a=1&b=2" and the query is left
// unchanged.
Wire serializeRequest(const HttpRequestPtr& reqPtr, const std::string& host, std::uint16_t port) {
    const HttpRequest& req = *reqPtr;
    Wire wire;
    wire.req = reqPtr;
    std::string query = req.query();
    // Parameters set on the request go into a form body for form posts, otherwise into the query.
    std::string params;
    for (const auto& [k, v] : req.addedParameters()) {
        if (!params.empty()) params += '&';
        params += detail::percentEncode(k, "") + "=" + detail::percentEncode(v, "");
    }
    if (!params.empty()) {
        // A form-typed GET still takes its parameters in the query, since it sends no body.
        if (req.contentType() == CT_APPLICATION_X_FORM && req.method() != Get) {
            wire.formBody = req.body();
            if (!wire.formBody->empty()) *wire.formBody += '&';
            *wire.formBody += params;
        } else {
            if (!query.empty()) query += '&';
            query += params;
        }
    }
    const std::string_view body = wire.body();
    std::string& out = wire.head;
    out.reserve(256);
    out += methodText(req.method());
    out += ' ';
    // '/' and the listed sub-delimiters stay literal, so the path's structure survives while other
    // bytes are percent-encoded.
    out += detail::percentEncode(req.path(), "/:@!$&'()*+,;=");
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    // The port is omitted only for 80. Port 8080 gives "Host: name:8080".
    if (port != 80) {
        out += ':';
        out += std::to_string(port);
    }
    out += "\r\n";
    for (const auto& [k, v] : req.headers()) {
        if (hopByHop(k)) continue;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    // POST, PUT and PATCH always carry a length, so an empty body is sent as "Content-Length: 0".
    if (!body.empty() || req.method() == Post || req.method() == Put || req.method() == Patch) {
        out += "Content-Length: ";
        out += std::to_string(body.size());
        out += "\r\n";
    }
    // The server is asked to close after replying, because each Exchange uses its connection for
    // exactly one request.
    out += "Connection: close\r\n\r\n";
    return wire;
}

// One request in flight: resolve, connect, write, read, with an optional time-out.
class Exchange : public std::enable_shared_from_this<Exchange> {
  public:
    Exchange(asio::io_context& io, std::string host, std::uint16_t port, Wire request, HttpReqCallback cb,
             detail::WorkToken work)
        : work_(std::move(work)),
          resolver_(io),
          socket_(io),
          timer_(io),
          host_(std::move(host)),
          port_(port),
          request_(std::move(request)),
          callback_(std::move(cb)) {}

    // A timeout of 0 or less starts no timer. The timer's handler holds a reference to the
    // Exchange, and finish cancels the timer. The operation_aborted code that cancellation
    // produces fails the !ec test, so a cancelled timer never reports Timeout.
    void start(double timeout) {
        if (timeout > 0) {
            timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(timeout)));
            timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
                if (!ec) self->finish(ReqResult::Timeout, nullptr);
            });
        }
        resolver_.async_resolve(host_, std::to_string(port_),
                                [self = shared_from_this()](const boost::system::error_code& ec,
                                                            const tcp::resolver::results_type& results) {
                                    // After finish, late handlers of cancelled operations land
                                    // here and return without acting.
                                    if (self->done_) return;
                                    if (ec) return self->finish(ReqResult::BadServerAddress, nullptr);
                                    self->connect(results);
                                });
    }

  private:
    void connect(const tcp::resolver::results_type& results) {
        asio::async_connect(
            socket_, results,
            [self = shared_from_this()](const boost::system::error_code& ec, const tcp::endpoint&) {
                if (self->done_) return;
                if (ec) return self->finish(ReqResult::BadServerAddress, nullptr);
                boost::system::error_code e;
                // Nagle's algorithm is turned off so the head and body are not held back. If
                // setting the option fails, the error is ignored and the write proceeds.
                self->socket_.set_option(tcp::no_delay(true), e);
                self->write();
            });
    }

    void write() {
        const std::string_view body = request_.body();
        // Head and body are written as one gather write, so the body is never concatenated into a
        // new string.
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(request_.head),
                                                        asio::buffer(body.data(), body.size())};
        asio::async_write(socket_, buffers,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (self->done_) return;
                              if (ec) return self->finish(ReqResult::NetworkFailure, nullptr);
                              // Sent: the request is not kept while its answer is awaited.
                              self->request_ = Wire();
                              self->read();
                          });
    }

    // Each answer gets a parser of its own: interim answers (100 Continue for a forwarded Expect, 103
    // Early Hints) come before the final one on the same connection and are passed over. 101 is final:
    // it ends the exchange as any other answer does.
    void read() {
        // A fresh parser for each answer, because a parser that has finished one message cannot
        // start the next. Bytes already read stay in buffer_ and carry over.
        parser_.emplace();
        // The body size is left unlimited, while the header block is capped.
        parser_->body_limit(boost::none);
        parser_->header_limit(detail::limits::kMaxHeadBytes);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             if (self->done_) return;
                             if (ec) {
                                 // These codes mean the connection dropped before a full answer
                                 // arrived. Any other error, such as a malformed message, is
                                 // reported as BadResponse.
                                 const bool network =
                                     ec == asio::error::connection_reset || ec == asio::error::eof ||
                                     ec == http::error::end_of_stream || ec == asio::error::broken_pipe;
                                 return self->finish(
                                     network ? ReqResult::NetworkFailure : ReqResult::BadResponse, nullptr);
                             }
                             const unsigned status = self->parser_->get().result_int();
                             // A 100 status, for example, loops back to read the next answer on
                             // the same socket, while 101 or 200 ends the exchange.
                             if (status >= 100 && status < 200 && status != 101) return self->read();
                             self->finish(ReqResult::Ok, self->toResponse());
                         });
    }

    HttpResponsePtr toResponse() {
        auto msg = parser_->release();
        auto resp = HttpResponse::newHttpResponse();
        resp->setStatusCode(static_cast<int>(msg.result_int()));
        // The default text/html is cleared so that the type comes only from a received
        // Content-Type header, which addHeader routes into the content type. A response without
        // that header stays CT_NONE.
        resp->setContentTypeCode(CT_NONE);
        for (const auto& f : msg) {
            const std::string_view name = f.name_string();
            if (hopByHop(name)) continue;
            resp->addHeader(std::string(name), std::string(f.value()));
        }
        resp->setBody(std::move(msg.body()));
        return resp;
    }

    void finish(ReqResult result, const HttpResponsePtr& resp) {
        if (done_) return;
        done_ = true;
        boost::system::error_code ec;
        timer_.cancel();
        resolver_.cancel();
        socket_.close(ec);
        // The callback is moved out before it is called, so it cannot run a second time and its
        // captures are released when cb goes out of scope.
        auto cb = std::move(callback_);
        try {
            cb(result, resp);
        } catch (const std::exception& e) {
            logError(std::string("exception in HTTP client callback: ") + e.what());
        }
        // The work token is released only after the callback has returned, or after its exception
        // has been logged.
        work_.release();
    }

    detail::WorkToken work_;  // until the callback has returned
    tcp::resolver resolver_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    std::string host_;
    std::uint16_t port_;
    Wire request_;
    HttpReqCallback callback_;
    bool done_ = false;
};

}  // namespace

HttpClient::HttpClient(std::string host, std::uint16_t port, EventLoop* loop, bool unsupported)
    : host_(std::move(host)), port_(port), loop_(loop ? loop : app().getLoop()), unsupported_(unsupported) {}

HttpClientPtr HttpClient::newHttpClient(const std::string& host, std::uint16_t port, EventLoop* loop) {
    return std::make_shared<HttpClient>(host, port, loop, false);
}

HttpClientPtr HttpClient::newHttpClient(const std::string& url, EventLoop* loop) {
    std::string_view rest = url;
    bool unsupported = false;
    if (rest.substr(0, 7) == "http://") {
        rest.remove_prefix(7);
    } else if (rest.substr(0, 8) == "https://") {
        rest.remove_prefix(8);
        unsupported = true;
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    std::string host(rest);
    std::uint16_t port = unsupported ? 443 : 80;
    // A bracketed IPv6 literal: "[::1]:9000" gives host "::1" and port 9000.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close != std::string::npos) {
            if (close + 2 < host.size() + 1 && close + 1 < host.size() && host[close + 1] == ':') {
                unsigned p = 0;
                std::from_chars(host.data() + close + 2, host.data() + host.size(), p);
                port = static_cast<std::uint16_t>(p);
            }
            host = host.substr(1, close - 1);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        unsigned p = 0;
        const auto r = std::from_chars(host.data() + colon + 1, host.data() + host.size(), p);
        if (r.ec != std::errc() || p > 65535) unsupported = true;
        port = static_cast<std::uint16_t>(p);
        host.resize(colon);
    }
    if (host.empty()) unsupported = true;
    return std::make_shared<HttpClient>(host, port, loop, unsupported);
}

void HttpClient::sendRequest(const HttpRequestPtr& req, HttpReqCallback callback, double timeoutSeconds) {
    // Headers, path and query are read now, on the calling thread. Only the body is read again
    // later, when it is written.
    Wire wire = serializeRequest(req, host_, port_);
    const bool unsupported = unsupported_;
    auto& io = detail::ioOf(*loop_);
    asio::post(io, [&io, host = host_, port = port_, wire = std::move(wire), cb = std::move(callback),
                    timeoutSeconds, unsupported, work = detail::WorkToken::begin()]() mutable {
        // A client marked unsupported fails each request on the loop rather than inside
        // sendRequest, so the callback is never called before sendRequest returns.
        if (unsupported) {
            cb(ReqResult::BadServerAddress, nullptr);
            return;
        }
        std::make_shared<Exchange>(io, std::move(host), port, std::move(wire), std::move(cb), std::move(work))
            ->start(timeoutSeconds);
    });
}

namespace {
struct ClientAwaiter {
    HttpClient* client;
    HttpRequestPtr req;
    double timeout;
    ReqResult result = ReqResult::Ok;
    HttpResponsePtr resp;
    // Never ready, so the coroutine always suspends until the callback fires.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        client->sendRequest(
            req,
            [this, h](ReqResult r, const HttpResponsePtr& p) {
                result = r;
                resp = p;
                h.resume();
            },
            timeout);
    }
    HttpResponsePtr await_resume() {
        if (result != ReqResult::Ok) throw HttpException(result);
        return std::move(resp);
    }
};
}  // namespace

Task<HttpResponsePtr> HttpClient::sendRequestCoro(HttpRequestPtr req, double timeoutSeconds) {
    // Holds the client alive while the coroutine is suspended.
    auto self = shared_from_this();
    ClientAwaiter awaiter{self.get(), std::move(req), timeoutSeconds, ReqResult::Ok, nullptr};
    co_return co_await awaiter;
}

}  // namespace web
