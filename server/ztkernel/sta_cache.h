// Office-mode presence batching: state changes collect here, one entry per user with the last
// state, and every interval the batch goes to the callback, batches strictly in the order taken.
#pragma once

#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/periodic_thread.h"

class Tsta_cache {
  public:
    // list: [u16 count][count x (u32 uid, u8 state)], little-endian.
    using Callback = void (*)(const char* list, int size, void* context);

    Tsta_cache() = default;
    ~Tsta_cache();
    Tsta_cache(const Tsta_cache&) = delete;
    Tsta_cache& operator=(const Tsta_cache&) = delete;

    void set_callback(Callback callback, void* context);
    void start_check_thread();
    void update_state(uint32_t uid, uint8_t state);
    void check_and_broadcast();

  private:
    struct Entry {
        uint32_t uid;
        uint8_t state;
    };
    void SendThread();

    zt::Mutex mutex_;
    std::vector<Entry> entries_ GUARDED_BY(mutex_);
    Callback callback_ GUARDED_BY(mutex_) = nullptr;
    void* context_ GUARDED_BY(mutex_) = nullptr;
    PeriodicThread check_thread_;

    // Batches on their way: one sender keeps their order, and a slow one delays no batch taking.
    zt::Mutex send_mutex_;
    zt::CondVar send_wake_;
    std::deque<std::vector<char>> outgoing_ GUARDED_BY(send_mutex_);
    bool stopping_ GUARDED_BY(send_mutex_) = false;
    std::thread sender_;
};
