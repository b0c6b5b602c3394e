/*
 * Speaks HTTP/1.1 over a plain socket: requestText() builds the bytes, HttpConnection sends them,
 * and read() parses the answer out of a buffer that fill() tops up from the socket until a
 * deadline. Bytes past one answer stay in the buffer for the next, so a connection can carry
 * several requests in turn. rawHttp() and httpRequest() use a fresh connection per request and ask
 * the server to close it.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "net.h"

namespace zt::test {

namespace {

std::string lower(std::string s) {
    // The cast keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

HttpHeaders withContentType(const HttpHeaders& headers, const std::string& contentType) {
    HttpHeaders all = headers;
    // Content-Type goes first, before the caller's headers.
    if (!contentType.empty()) all.emplace(all.begin(), "Content-Type", contentType);
    return all;
}

bool bodiless(int status) {
    // Statuses that never carry a body, so read() must not wait for one.
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::string HttpAnswer::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(std::uint16_t port) : fd_(connectLoopback(port)) {
    // Requests go out whole at once; no wait for an acknowledgement of the last segment.
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::HttpConnection(std::uint16_t port, int receiveBuffer, std::size_t step,
                               std::chrono::milliseconds pause)
    : fd_(connectLoopback(port, receiveBuffer)), step_(std::min<std::size_t>(step, 65536)), pause_(pause) {
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; on any
        // error the rest is dropped without notice.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool HttpConnection::fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Nothing arriving before the deadline returns false without setting eof_, so a later call may
    // still read.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, step_, 0);
    // 0 means the server closed; the flag stays set, so later fills return false at once.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    // The pause after each read keeps this reader slow, as on a slow link.
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    return true;
}

bool HttpConnection::read(HttpAnswer& out, std::chrono::milliseconds timeout, bool head) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    // The deadline covers the whole answer, head and body together.
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    out = HttpAnswer{};
    std::istringstream headText(buffer_.substr(0, headEnd));
    std::string line;
    std::getline(headText, line);
    const auto space = line.find(' ');
    if (space == std::string::npos) return false;
    // The status follows the first space: "HTTP/1.1 404 Not Found" gives 404.
    out.status = std::atoi(line.c_str() + space + 1);
    while (std::getline(headText, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Leading spaces and tabs of the value are trimmed; trailing ones are kept.
        value.erase(0, value.find_first_not_of(" \t"));
        out.headers[lower(line.substr(0, colon))] = value;
    }
    out.contentType = out.header("content-type");
    const std::size_t start = headEnd + 4;
    std::size_t end;
    if (head || bodiless(out.status)) {
        end = start;
    } else if (const std::string length = out.header("content-length"); !length.empty()) {
        // Example: the head ends at 40, so the body starts at 44, and Content-Length 5 makes it
        // end at 49.
        end = start + std::strtoul(length.c_str(), nullptr, 10);
        while (buffer_.size() < end) {
            if (!fill(deadline)) return false;
        }
    } else {
        while (fill(deadline)) {
        }
        // Without a length, the body ends only at the close; a time-out first means no whole
        // answer.
        if (!eof_) return false;
        end = buffer_.size();
    }
    out.body = buffer_.substr(start, end - start);
    // Only this answer's bytes leave the buffer; any that follow wait for the next read().
    buffer_.erase(0, end);
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(out.body);
    if (!Json::parseFromStream(builder, in, &out.json, &errors)) out.json = Json::Value();
    return true;
}

std::optional<HttpAnswer> HttpConnection::request(const std::string& method, const std::string& target,
                                                  const std::string& body, const std::string& contentType,
                                                  const HttpHeaders& headers) {
    send(requestText(method, target, withContentType(headers, contentType), body, true));
    HttpAnswer answer;
    // HEAD is passed on so that its Content-Length is not waited for.
    if (!read(answer, std::chrono::seconds(60), method == "HEAD")) return std::nullopt;
    return answer;
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // Silence for the whole time-out counts as not closed.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // A byte that does arrive is consumed and gives false.
    return ::recv(fd_, &c, 1, 0) <= 0;
}

std::string requestText(const std::string& method, const std::string& target, const HttpHeaders& headers,
                        const std::string& body, bool keepAlive) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // POST and PUT get "Content-Length: 0" even with an empty body.
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::optional<HttpAnswer> rawHttp(std::uint16_t port, const std::string& request,
                                  std::chrono::milliseconds timeout) {
    HttpConnection c(port);
    if (!c.connected()) return std::nullopt;
    c.send(request);
    HttpAnswer answer;
    // A request text starting with "HEAD " is read without a body.
    if (!c.read(answer, timeout, request.rfind("HEAD ", 0) == 0)) return std::nullopt;
    return answer;
}

std::optional<HttpAnswer> httpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body,
                                      const std::string& contentType, const HttpHeaders& headers) {
    // keepAlive stays false, so the request asks the server to close, which also ends a body sent
    // without a length.
    return rawHttp(port, requestText(method, target, withContentType(headers, contentType), body));
}

std::optional<HttpAnswer> httpPost(std::uint16_t port, const std::string& path, const std::string& body,
                                   const std::string& contentType) {
    return httpRequest(port, "POST", path, body, contentType);
}

}  // namespace zt::test
