// An event loop: one thread that runs queued functions and timers. Every member may be called from any
// thread; work always runs on the loop's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace web {

namespace detail {
struct LoopImpl;
}

using TimerId = std::uint64_t;

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Runs `fn` on the loop thread after the work already queued.
    void queueInLoop(std::function<void()> fn);
    // Runs `fn` at once when called on the loop thread, otherwise queues it.
    void runInLoop(std::function<void()> fn);
    // Runs `fn` once, `seconds` from now.
    TimerId runAfter(double seconds, std::function<void()> fn);
    // Runs `fn` every `seconds` until the timer is invalidated or the loop ends.
    TimerId runEvery(double seconds, std::function<void()> fn);
    void invalidateTimer(TimerId id);

    bool isInLoopThread() const;

    // Runs the loop on the calling thread until quit(); used by the layer for its own threads.
    void loop();
    void quit();

    detail::LoopImpl& impl() { return *impl_; }

  private:
    std::unique_ptr<detail::LoopImpl> impl_;
};

// The loop whose thread is calling, or null on a thread that runs no loop.
EventLoop* currentLoop();

}  // namespace web
