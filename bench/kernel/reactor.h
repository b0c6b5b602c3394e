// Reader threads of the generator: each owns an epoll set of connections, cuts what arrives into
// frames and hands every frame to the sink.
#pragma once

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include "wire_conn.h"

namespace kb {

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // thread is the index of the reader thread, for per-thread counters.
    virtual void on_frame(Conn& conn, std::span<const uint8_t> frame, int thread) = 0;
    virtual void on_closed(Conn& conn, bool bad_frame) = 0;
};

class Reactor {
  public:
    Reactor(int threads, FrameSink& sink);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // The connection must outlive the reactor.
    void add(Conn& conn);
    int threads() const { return static_cast<int>(loops_.size()); }

  private:
    struct Loop {
        int epoll_fd = -1;
        std::thread thread;
    };
    void run(int index);
    void read_from(Conn& conn, int index, std::vector<uint8_t>& buffer);

    FrameSink& sink_;
    std::vector<Loop> loops_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> next_{0};
};

}  // namespace kb
