// One server of the framework layer for the whole test program, plus a raw socket client that
// speaks HTTP/1.1 byte for byte, independent of the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace webtest {

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// A connected TCP socket to 127.0.0.1:port, closed on destruction.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes);
    // Reads one response (Content-Length bodies; none for a HEAD request); false on close or time-out.
    bool read(RawResponse& out, std::chrono::milliseconds timeout = std::chrono::seconds(10),
              bool head = false);
    // True when the server closed the connection within the time-out (no further bytes).
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    bool fill(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffer_;
};

// Port of the shared test server (started on first use, stopped at program end).
std::uint16_t serverPort();
// Its document root.
const std::string& documentRoot();

// One request on a fresh connection.
RawResponse request(const std::string& bytes);
RawResponse get(const std::string& target, const std::string& extraHeaders = "");

std::string gunzip(const std::string& data);

}  // namespace webtest
