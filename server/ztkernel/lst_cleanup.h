// The idle sweep: at every interval, connections idle past the limit leave the online list.
#pragma once

#include <atomic>
#include <chrono>

#include "ztkernel/periodic_thread.h"

class Tlst_cleanup {
  public:
    // A second start leaves the running sweep in place.
    void start(std::chrono::milliseconds interval);

  private:
    std::atomic<bool> running_{false};
    PeriodicThread thread_;
};
