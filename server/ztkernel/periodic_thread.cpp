#include "ztkernel/periodic_thread.h"

void PeriodicThread::start(std::chrono::milliseconds interval, bool run_first, std::function<void()> task) {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this, interval, run_first, task = std::move(task)] {
        if (run_first) task();
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto due = std::chrono::steady_clock::now() + interval;
            if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
            lock.unlock();
            task();
            lock.lock();
        }
    });
}

void PeriodicThread::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
