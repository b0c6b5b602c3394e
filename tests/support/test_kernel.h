// A scripted stand-in for ztkernel on loopback, for tests of ztlogin's kernel link: accepts
// connections, cuts and records their frames, echoes heartbeats when told to, and can send bytes,
// drop connections or go down and come back on the same port.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame_writer.h"

namespace zt::test {

using Frame = Bytes;

class TestKernel {
  public:
    struct Options {
        bool echo_heartbeat = true;
        // SO_RCVBUF of accepted connections; 0 keeps the system's.
        int receive_buffer = 0;
    };

    TestKernel() : TestKernel(Options{}) {}
    explicit TestKernel(Options options);
    ~TestKernel();
    TestKernel(const TestKernel&) = delete;
    TestKernel& operator=(const TestKernel&) = delete;

    uint16_t port() const { return port_; }

    // Closes the listener and every connection: the kernel is down. up() listens again on the port.
    void down();
    void up();

    void setEcho(bool echo) { echo_ = echo; }
    // While off, nothing is read from any connection (the peer's writes back up).
    void setReading(bool reading) { reading_ = reading; }

    std::size_t connections() const;
    bool waitConnections(std::size_t n, std::chrono::milliseconds limit);
    // The frames of connection k (0 is the first accepted) once it has at least n; nothing on time-out.
    std::optional<std::vector<Frame>> waitFrames(std::size_t k, std::size_t n,
                                                 std::chrono::milliseconds limit);
    // The first frame of a command on connection k, waiting for it.
    std::optional<Frame> waitCommand(std::size_t k, uint32_t command, std::chrono::milliseconds limit);
    std::vector<Frame> frames(std::size_t k) const;
    // The peer has closed connection k.
    bool waitPeerClosed(std::size_t k, std::chrono::milliseconds limit);

    // Raw bytes to connection k.
    void send(std::size_t k, const std::vector<uint8_t>& bytes);
    // Closes connection k, with a reset when asked (unread data then makes the peer's writes fail).
    void close(std::size_t k, bool reset = false);

  private:
    struct Connection;
    void listen();
    void acceptLoop();
    void readLoop(const std::shared_ptr<Connection>& conn);
    void closeConnection(Connection& conn, bool reset);

    Options options_;
    std::atomic<bool> echo_;
    std::atomic<bool> reading_{true};
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    std::atomic<bool> listening_{false};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Connection>> conns_;
};

}  // namespace zt::test
