// Hands out connection ids: never 0, never one that a living connection still carries.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "common/mutex.h"

class ConnectionIds {
  public:
    explicit ConnectionIds(uint32_t first) : next_(first) {}

    uint32_t acquire();
    void release(uint32_t id);

  private:
    zt::Mutex mutex_;
    uint32_t next_ GUARDED_BY(mutex_);
    std::unordered_set<uint32_t> in_use_ GUARDED_BY(mutex_);
};
