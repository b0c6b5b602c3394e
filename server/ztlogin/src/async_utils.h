// Bridges the callback-style database calls and coroutine handlers: `co_await asyncLambda<T>(starter)`
// hands the starter a completion callback and yields the value that callback receives.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <utility>

#include "web/task.h"

namespace async_utils {

template <typename T>
class CallbackAwaiter {
  public:
    using Starter = std::function<void(std::function<void(T)>)>;

    explicit CallbackAwaiter(Starter starter) : starter_(std::move(starter)) {}
    CallbackAwaiter(const CallbackAwaiter&) = delete;
    CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;
    CallbackAwaiter(CallbackAwaiter&&) = default;

    bool await_ready() const noexcept { return false; }

    // The completion callback may run before the starter returns and end the coroutine, which frees
    // this awaiter; the starter therefore runs from a local copy.
    void await_suspend(std::coroutine_handle<> handle) {
        Starter starter = std::move(starter_);
        starter([this, handle](T value) {
            result_ = std::move(value);
            handle.resume();
        });
    }

    T await_resume() { return std::move(result_); }

  private:
    Starter starter_;
    T result_{};
};

template <typename T, typename F>
CallbackAwaiter<T> asyncLambda(F&& starter) {
    return CallbackAwaiter<T>(typename CallbackAwaiter<T>::Starter(std::forward<F>(starter)));
}

// Resumes on the framework's main loop after the given time.
web::Task<void> asyncSleep(std::chrono::milliseconds duration);
web::Task<void> asyncSleep(double seconds);

}  // namespace async_utils
