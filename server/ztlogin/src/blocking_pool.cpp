/*
 * Runs posted jobs on a fixed set of worker threads that share one deque guarded by mutex_. post
 * appends a job and wakes one worker, and each worker takes jobs from the front, so jobs start in
 * the order they were posted. The destructor sets stopping_, discards the waiting jobs and joins
 * every thread.
 */
#include "ztlogin/src/blocking_pool.h"

#include <exception>
#include <utility>

#include "web/log.h"

BlockingPool::BlockingPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
    {
        const zt::MutexLock lock(mutex_);
        stopping_ = true;
        // Dropping the queue here means a woken worker sees stopping_ and returns instead of
        // starting more work, so join waits only for jobs already running.
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> job) {
    {
        const zt::MutexLock lock(mutex_);
        // Once destruction has begun, a posted job is discarded without being run.
        if (stopping_) return;
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t BlockingPool::queued() const {
    const zt::MutexLock lock(mutex_);
    return queue_.size();
}

void BlockingPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            const zt::MutexLock lock(mutex_);
            while (!stopping_ && queue_.empty()) wake_.wait(mutex_);
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A job's own failure must not end the thread that the next jobs wait for.
        try {
            job();
        } catch (const std::exception& e) {
            web::logError(std::string("Blocking job failed: ") + e.what());
        }
    }
}
