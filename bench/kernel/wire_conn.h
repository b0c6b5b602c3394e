// One loopback connection of the generator: written by any thread under its own lock, read by
// the reactor thread it is registered with.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "frames.h"

namespace kb {

enum class Role : uint8_t { user, server };
enum class Target : uint8_t { kernel, forwarder };

class Conn {
  public:
    Conn(int fd, Role role, Target target, uint32_t uid);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // The whole span, waiting for room when the socket is full; false when the peer is gone.
    bool send(std::span<const uint8_t> bytes);

    const int fd;
    const Role role;
    const Target target;
    const uint32_t uid;
    // The connection id the log-in answer carried.
    std::atomic<uint32_t> conn_id{0};
    std::atomic<bool> closed{false};
    std::atomic<uint32_t> presence_seen{0};
    // Owned by the reactor thread: the start of a frame not yet complete.
    Bytes partial;

  private:
    std::mutex send_mutex_;
};

// A connected, non-blocking loopback socket with Nagle off; -1 when the connect failed.
int connect_loopback(int port);

}  // namespace kb
