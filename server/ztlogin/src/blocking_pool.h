// A fixed number of threads for work that blocks (reads that wait for the database), fed from one
// queue: a burst of work waits its turn instead of starting a thread per item.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "common/mutex.h"

class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads);
    // Lets the running jobs finish and drops the queued ones.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> job);
    // Jobs waiting for a thread.
    std::size_t queued() const;

  private:
    void work();

    mutable zt::Mutex mutex_;
    zt::CondVar wake_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<std::thread> threads_;
};
