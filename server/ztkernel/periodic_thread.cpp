/*
 * Runs one task on its own thread at a fixed interval, waiting on a condition variable so that
 * stop() can wake it early.
 */
#include "ztkernel/periodic_thread.h"

void PeriodicThread::start(std::chrono::milliseconds interval, bool run_first, std::function<void()> task) {
    const zt::MutexLock lock(mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this, interval, run_first, task = std::move(task)] {
        if (run_first) task();
        zt::MutexLock lock(mutex_);
        for (;;) {
            const auto due = std::chrono::steady_clock::now() + interval;
            while (!stopping_) {
                // The deadline is fixed before the wait, so a spurious wake waits again for the
                // same due time instead of restarting the interval.
                if (wake_.waitUntil(mutex_, due) == std::cv_status::timeout) break;
            }
            if (stopping_) return;
            // The task runs without the mutex, so stop() can set the flag while it runs.
            lock.unlock();
            task();
            lock.lock();
        }
    });
}

void PeriodicThread::stop() {
    {
        const zt::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // There is no join when stop() is called from the thread itself, since a thread cannot join
    // itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
