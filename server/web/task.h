// Coroutines: Task<T> is lazy (starts when awaited), awaitable and nestable; AsyncTask is the
// fire-and-forget form for route functions. A coroutine resumes on the thread that completed what it
// awaited.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/mutex.h"
#include "web/detail/reply_guard.h"
#include "web/loop.h"

namespace web {

namespace detail {

struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
        const auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct TaskPromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename Promise>
struct TaskAwaiter {
    std::coroutine_handle<Promise> handle;
    bool await_ready() const noexcept { return !handle || handle.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle.promise().continuation = awaiting;
        return handle;
    }
    decltype(auto) await_resume() { return handle.promise().result(); }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
  public:
    struct promise_type : detail::TaskPromiseBase {
        std::optional<T> value;
        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        template <typename U = T>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        T result() {
            if (exception) std::rethrow_exception(exception);
            return std::move(*value);
        }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    detail::TaskAwaiter<promise_type> operator co_await() const noexcept { return {handle_}; }

  private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

template <>
class [[nodiscard]] Task<void> {
  public:
    struct promise_type : detail::TaskPromiseBase {
        Task get_return_object() noexcept {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        void return_void() const noexcept {}
        void result() {
            if (exception) std::rethrow_exception(exception);
        }
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    detail::TaskAwaiter<promise_type> operator co_await() const noexcept { return {handle_}; }

  private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

// Fire-and-forget: runs at once, frees itself at the end. An exception that escapes it is logged and,
// when it was started by a request handler, answers that request with 500 unless it was answered.
struct AsyncTask {
    struct promise_type {
        std::shared_ptr<detail::ReplyGuard> guard = detail::currentReplyGuard();
        AsyncTask get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept;
    };
};

namespace detail {
struct DetachedTask {
    struct promise_type {
        DetachedTask get_return_object() const noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
};

template <typename T>
struct SyncState {
    zt::Mutex mutex;
    zt::CondVar cv;
    bool done GUARDED_BY(mutex) = false;
    // Written before done is set and read only after it was seen, so done hands them over.
    std::exception_ptr exception;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <typename T>
DetachedTask runToState(Task<T>& task, SyncState<T>& state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            state.value.emplace(co_await task);
        }
    } catch (...) {
        state.exception = std::current_exception();
    }
    // Notified under the lock: the waiter may free the state as soon as it sees `done`.
    zt::MutexLock lock(state.mutex);
    state.done = true;
    state.cv.notify_one();
}
}  // namespace detail

// Runs a task to its end from a thread that is not the loop it needs; returns its value or rethrows.
template <typename T>
T syncWait(Task<T> task) {
    detail::SyncState<T> state;
    detail::runToState(task, state);
    const zt::MutexLock lock(state.mutex);
    while (!state.done) state.cv.wait(state.mutex);
    if (state.exception) std::rethrow_exception(state.exception);
    if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}
template <typename T>
T sync_wait(Task<T> task) {
    return syncWait(std::move(task));
}

// Awaitable: resumes the coroutine on `loop` after `seconds`.
struct SleepAwaiter {
    EventLoop* loop;
    double seconds;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        loop->runAfter(seconds, [h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
inline SleepAwaiter sleepCoro(EventLoop* loop, double seconds) {
    return {loop, seconds};
}

// Awaitable: resumes the coroutine on `loop`'s thread (queued behind its pending work).
struct SwitchToLoop {
    EventLoop* loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        loop->queueInLoop([h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
inline SwitchToLoop switchToLoop(EventLoop* loop) {
    return {loop};
}

}  // namespace web
