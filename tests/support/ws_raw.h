// WebSocket at the byte level over a plain loopback socket, for tests that must decide how much a
// client sends and whether it reads at all: the upgrade, client frames written by hand, and a reader
// of the server's frames. Nothing here depends on the WebSocket code under test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt::test {

// A socket upgraded at target on 127.0.0.1:port, or -1 when the server does not answer 101. A
// receive buffer size other than 0 keeps the window the client offers that small.
int wsOpenRaw(std::uint16_t port, const std::string& target, int receiveBuffer = 0);

// One whole message as a client sends it: a single masked frame.
std::string wsClientFrame(std::string_view payload, bool binary = true);

// Sends `bytes` without blocking for as long as the socket takes them, and stops once it has taken
// nothing for `stall` or all is sent; the count of bytes taken.
std::size_t sendWhileTaken(int fd, const std::string& bytes, std::chrono::milliseconds stall);

// The server's messages on a raw socket, fragments joined; pings and pongs are skipped.
class WsFrameReader {
  public:
    explicit WsFrameReader(int fd) : fd_(fd) {}
    // The next message; nothing on a close frame, an end, an error or when `limit` passes first.
    std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Bytes received in all, frame heads included.
    std::size_t received() const { return received_; }

  private:
    bool fill(std::size_t want, std::chrono::steady_clock::time_point until);

    int fd_;
    std::string buffer_;
    std::size_t received_ = 0;
};

}  // namespace zt::test
