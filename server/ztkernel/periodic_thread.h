// A thread that runs one task at a fixed interval until it is stopped; the kernel's sweeps and
// checks run on these.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "common/mutex.h"

class PeriodicThread {
  public:
    PeriodicThread() = default;
    ~PeriodicThread() { stop(); }
    PeriodicThread(const PeriodicThread&) = delete;
    PeriodicThread& operator=(const PeriodicThread&) = delete;

    // Runs task every interval; run_first runs it once right away. A second start does nothing.
    void start(std::chrono::milliseconds interval, bool run_first, std::function<void()> task);
    void stop();
    bool running() const { return thread_.joinable(); }

  private:
    zt::Mutex mutex_;
    zt::CondVar wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};
