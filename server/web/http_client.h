// Asynchronous HTTP/1.1 client for one host and port; callbacks run on the client's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "web/http.h"
#include "web/loop.h"
#include "web/task.h"

namespace web {

enum class ReqResult { Ok = 0, BadResponse, NetworkFailure, BadServerAddress, Timeout, HandshakeError };

std::string_view reqResultText(ReqResult r);

class HttpClient;
using HttpClientPtr = std::shared_ptr<HttpClient>;
using HttpReqCallback = std::function<void(ReqResult, const HttpResponsePtr&)>;

// Thrown by sendRequestCoro when the transfer fails.
class HttpException : public std::runtime_error {
  public:
    explicit HttpException(ReqResult r) : std::runtime_error(std::string(reqResultText(r))), result_(r) {}
    ReqResult result() const { return result_; }

  private:
    ReqResult result_;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    // `loop` null: the application's main loop.
    static HttpClientPtr newHttpClient(const std::string& host, std::uint16_t port,
                                       EventLoop* loop = nullptr);
    // "http://host:port" (a missing port is 80); "https://" is not supported and fails every request.
    static HttpClientPtr newHttpClient(const std::string& url, EventLoop* loop = nullptr);

    // Sends one request; the callback runs once on the loop. `timeoutSeconds` 0: no time-out. A request
    // in flight keeps what it needs alive, also when the client is released. The body goes out from the
    // request itself, not from a copy, so the request must not be changed once it has been sent.
    void sendRequest(const HttpRequestPtr& req, HttpReqCallback callback, double timeoutSeconds = 0);
    Task<HttpResponsePtr> sendRequestCoro(HttpRequestPtr req, double timeoutSeconds = 0);

    EventLoop* getLoop() const { return loop_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    HttpClient(std::string host, std::uint16_t port, EventLoop* loop, bool unsupported);

  private:
    std::string host_;
    std::uint16_t port_;
    EventLoop* loop_;
    bool unsupported_;
};

}  // namespace web
