// A raw HTTP/1.1 client on loopback sockets that writes and reads the bytes itself, independent of
// the code under test. Bodies come back as sent: a Content-Encoding is left to the caller.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zt::test {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; the last of repeated ones
    std::string contentType;
    std::string body;
    Json::Value json;  // null unless the body parsed

    // The header's value, empty when absent.
    std::string header(const std::string& lowerName) const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One connection to 127.0.0.1:port that may carry several requests.
class HttpConnection {
  public:
    explicit HttpConnection(std::uint16_t port);
    // A client on a slow link: a receive buffer of `receiveBuffer` bytes, and reads of at most `step`
    // bytes, each followed by `pause`.
    HttpConnection(std::uint16_t port, int receiveBuffer, std::size_t step, std::chrono::milliseconds pause);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Reads one answer: a Content-Length body, none for a HEAD request or a 1xx, 204 or 304
    // status, else everything up to the close. False on close before a whole answer or time-out.
    bool read(HttpAnswer& out, std::chrono::milliseconds timeout = std::chrono::seconds(10),
              bool head = false);
    // Sends one request that keeps the connection open and reads its answer.
    std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& contentType = "",
                                      const HttpHeaders& headers = {});
    // True when the server closed the connection within the time-out (no further bytes).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
    std::size_t step_ = 65536;
    std::chrono::milliseconds pause_{0};
};

// The request text: request line, Host, Connection: close (unless keepAlive), the headers,
// Content-Length when there is a body (or the method usually has one), then the body.
std::string requestText(const std::string& method, const std::string& target, const HttpHeaders& headers = {},
                        const std::string& body = "", bool keepAlive = false);

// Sends one request text on a fresh connection and reads its answer; nothing when the server
// refused the connection or did not answer in time.
std::optional<HttpAnswer> rawHttp(std::uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
// One request with a raw body (a Content-Type only when contentType is not empty) and more headers.
std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body = "",
                                      const std::string& contentType = "", const HttpHeaders& headers = {});

// POST of a raw body with the given content type.
std::optional<HttpAnswer> httpPost(std::uint16_t port, const std::string& path, const std::string& body,
                                   const std::string& contentType = "application/json");

}  // namespace zt::test
