// A thread that is joined when it goes out of scope, also where a failed assertion returns early (a
// std::thread still joinable there ends the whole test binary). What `stop` does first makes the
// thread end: it shuts the socket the thread writes to, or clears the flag it loops on.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace zt::test {

class JoinedThread {
  public:
    template <typename Body>
    explicit JoinedThread(Body&& body, std::function<void()> stop = {})
        : stop_(std::move(stop)), thread_(std::forward<Body>(body)) {}
    ~JoinedThread() {
        if (!thread_.joinable()) return;
        if (stop_) stop_();
        thread_.join();
    }
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    // Waits for the thread to end by itself.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::function<void()> stop_;
    std::thread thread_;
};

}  // namespace zt::test
