/*
 * Implements EventLoop on the Boost.Asio io_context in its impl. Functions are posted to that
 * context, and timers are steady_timers kept in an id-keyed map that is only touched inside posted
 * handlers or timer completions, so only the loop thread uses it. loop() records the running
 * thread for isInLoopThread and currentLoop, and restarts run() after an exception. Every task and
 * timer callback goes through runGuarded, so a throw is logged instead of escaping. Timer ids come
 * from one process-wide counter starting at 1, so they are unique across loops.
 */
#include "web/loop.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "web/detail/loop_impl.h"
#include "web/detail/work_count.h"
#include "web/log.h"

namespace web {

namespace {
thread_local EventLoop* t_currentLoop = nullptr;
std::atomic<TimerId> g_nextTimer{1};

// Work queued on a loop never ends the loop: what escapes is logged.
void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        logError(std::string("exception in loop task: ") + e.what());
    } catch (...) {
        logError("unknown exception in loop task");
    }
}

// Negative delays clamp to zero. duration_cast truncates toward zero, so 0.0015 becomes 1.5 ms
// expressed in the clock's ticks.
std::chrono::steady_clock::duration toDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}
}  // namespace

EventLoop* currentLoop() {
    return t_currentLoop;
}

EventLoop::EventLoop() : impl_(std::make_unique<detail::LoopImpl>()) {}
EventLoop::~EventLoop() = default;

void EventLoop::queueInLoop(std::function<void()> fn) {
    boost::asio::post(impl_->io, [fn = std::move(fn), work = detail::WorkToken::begin()] { runGuarded(fn); });
}

void EventLoop::runInLoop(std::function<void()> fn) {
    // On the loop thread fn finishes before runInLoop returns, ahead of anything already queued.
    if (isInLoopThread()) {
        runGuarded(fn);
    } else {
        queueInLoop(std::move(fn));
    }
}

namespace {
// A one-shot timer is pending work until it has run or was invalidated (`work`); a repeating one is not.
void armTimer(detail::LoopImpl& impl, TimerId id, std::chrono::steady_clock::duration delay,
              std::chrono::steady_clock::duration interval, std::shared_ptr<std::function<void()>> fn,
              std::shared_ptr<detail::WorkToken> work = nullptr) {
    // The entry is missing when an invalidation ran before this arm, and then nothing is armed.
    auto it = impl.timers.find(id);
    if (it == impl.timers.end()) return;
    auto timer = it->second;
    timer->expires_after(delay);
    timer->async_wait([&impl, id, interval, fn, timer, work](const boost::system::error_code& ec) {
        if (ec) return;
        const auto found = impl.timers.find(id);
        // A completion queued before cancel() still arrives without an error, so the map identity
        // check is what stops an invalidated timer from firing.
        if (found == impl.timers.end() || found->second != timer) return;
        if (interval.count() <= 0) impl.timers.erase(found);
        runGuarded(*fn);
        // The next expiry counts from after fn returns. With a 1 s interval and a 0.3 s callback,
        // runs are 1.3 s apart.
        if (interval.count() > 0) armTimer(impl, id, interval, interval, fn);
    });
}
}  // namespace

TimerId EventLoop::runAfter(double seconds, std::function<void()> fn) {
    const TimerId id = g_nextTimer.fetch_add(1);
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    const auto delay = toDuration(seconds);
    auto work = std::make_shared<detail::WorkToken>(detail::WorkToken::begin());
    // The entry is created on the loop thread. An invalidateTimer posted after this call is queued
    // behind this handler, so it finds the entry.
    boost::asio::post(impl_->io, [impl = impl_.get(), id, delay, shared, work] {
        impl->timers.emplace(id, std::make_shared<boost::asio::steady_timer>(impl->io));
        armTimer(*impl, id, delay, {}, shared, work);
    });
    return id;
}

TimerId EventLoop::runEvery(double seconds, std::function<void()> fn) {
    const TimerId id = g_nextTimer.fetch_add(1);
    auto shared = std::make_shared<std::function<void()>>(std::move(fn));
    auto interval = toDuration(seconds);
    // A zero interval would refire at once, so it becomes 1 ms.
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    boost::asio::post(impl_->io, [impl = impl_.get(), id, interval, shared] {
        impl->timers.emplace(id, std::make_shared<boost::asio::steady_timer>(impl->io));
        armTimer(*impl, id, interval, interval, shared);
    });
    return id;
}

void EventLoop::invalidateTimer(TimerId id) {
    boost::asio::post(impl_->io, [impl = impl_.get(), id] {
        const auto it = impl->timers.find(id);
        if (it == impl->timers.end()) return;
        it->second->cancel();
        impl->timers.erase(it);
    });
}

bool EventLoop::isInLoopThread() const {
    return impl_->thread.load() == std::this_thread::get_id();
}

void EventLoop::loop() {
    EventLoop* const previous = t_currentLoop;
    t_currentLoop = this;
    impl_->thread.store(std::this_thread::get_id());
    for (;;) {
        // A normal return ends the loop, while a thrown exception is logged and run() is entered
        // again.
        try {
            impl_->io.run();
            break;
        } catch (const std::exception& e) {
            logError(std::string("exception in event loop: ") + e.what());
        }
    }
    impl_->thread.store(std::thread::id{});
    // Restoring the previous value keeps currentLoop correct for an outer loop on this thread.
    t_currentLoop = previous;
}

void EventLoop::quit() {
    impl_->work.reset();
    // stop() makes run() return without running handlers still queued.
    impl_->io.stop();
}

}  // namespace web
