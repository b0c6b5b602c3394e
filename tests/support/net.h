// Loopback networking for tests: ports, connections and the wait for a program to listen. Every
// socket here lives on 127.0.0.1 only, so a test never opens a port to the network.
#pragma once

#include <cstdint>
#include <functional>

namespace zt::test {

// A port on 127.0.0.1 that was free a moment ago, below the ephemeral range and never the same
// one twice among the test processes that run at one time.
std::uint16_t freePort();

// A listening socket on 127.0.0.1 (port 0 picks a free one); -1 on failure. The port it got is
// boundPort(fd).
int listenLoopback(std::uint16_t port = 0, int backlog = 64);
std::uint16_t boundPort(int fd);

// A port on 127.0.0.1 that refuses connections: bound while the object lives, so that no other
// process takes it, but never listening.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:port, or -1 when nothing accepts. A receive buffer size other than 0
// is set before connecting, so that the window the client offers stays that small.
int connectLoopback(std::uint16_t port, int receiveBuffer = 0);

// True once the peer has dropped a connection that this side keeps full: a one-byte send that would
// block while it is open fails once it is reset.
bool resetByPeer(int fd);

// Something accepts connections on 127.0.0.1:port right now.
bool accepts(std::uint16_t port);

// Polls until something accepts on 127.0.0.1:port. False when the time runs out or when alive
// (if given) reports that the program that should listen has ended.
bool waitListening(std::uint16_t port, double seconds, const std::function<bool()>& alive = {});

}  // namespace zt::test
