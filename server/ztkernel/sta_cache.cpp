/*
 * Presence changes collect under mutex_; each timer tick takes the whole set, encodes it as lists
 * of at most 0xFFFF entries and queues them under send_mutex_. A single sender thread passes the
 * lists to the callback in queue order and holds neither lock during the call.
 */
#include "ztkernel/sta_cache.h"

#include <algorithm>

#include "ztkernel/kernel_timers.h"

Tsta_cache::~Tsta_cache() {
    // The timer stops first, so no batch can be queued after the sender is told to stop.
    check_thread_.stop();
    {
        const zt::MutexLock lock(send_mutex_);
        stopping_ = true;
    }
    send_wake_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void Tsta_cache::set_callback(Callback callback, void* context) {
    const zt::MutexLock lock(mutex_);
    callback_ = callback;
    context_ = context;
}

void Tsta_cache::start_check_thread() {
    if (sender_.joinable()) return;
    sender_ = std::thread([this] { SendThread(); });
    check_thread_.start(std::chrono::milliseconds(kernel_timers().presence_batch_ms), false,
                        [this] { check_and_broadcast(); });
}

void Tsta_cache::update_state(uint32_t uid, uint8_t state) {
    const zt::MutexLock lock(mutex_);
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [uid](const Entry& e) { return e.uid == uid; });
    // A repeated uid only overwrites its state and keeps the place of its first change.
    if (it != entries_.end())
        it->state = state;
    else
        entries_.push_back({uid, state});
}

void Tsta_cache::check_and_broadcast() {
    std::vector<Entry> taken;
    {
        const zt::MutexLock lock(mutex_);
        // Without a callback the entries stay and accumulate until one is set.
        if (entries_.empty() || callback_ == nullptr) return;
        taken.swap(entries_);
    }
    // The count is a u16: a larger batch goes as several lists, in order.
    for (size_t first = 0; first < taken.size(); first += 0xFFFF) {
        // For example, 70000 entries go as a list of 65535 and then one of 4465.
        const size_t count = std::min<size_t>(0xFFFF, taken.size() - first);
        std::vector<char> list(2 + 5 * count);
        list[0] = static_cast<char>(count & 0xFF);
        list[1] = static_cast<char>(count >> 8);
        for (size_t i = 0; i < count; ++i) {
            const Entry& e = taken[first + i];
            char* at = list.data() + 2 + 5 * i;
            for (int b = 0; b < 4; ++b) at[b] = static_cast<char>((e.uid >> (8 * b)) & 0xFF);
            at[4] = static_cast<char>(e.state);
        }
        const zt::MutexLock lock(send_mutex_);
        outgoing_.push_back(std::move(list));
    }
    send_wake_.notify_one();
}

void Tsta_cache::SendThread() {
    for (;;) {
        std::vector<char> list;
        Callback callback = nullptr;
        void* context = nullptr;
        {
            const zt::MutexLock lock(send_mutex_);
            while (!stopping_ && outgoing_.empty()) send_wake_.wait(send_mutex_);
            // The queue is empty here only once stopping_ is set, so queued lists are all sent
            // before the thread exits.
            if (outgoing_.empty()) return;
            list = std::move(outgoing_.front());
            outgoing_.pop_front();
        }
        {
            // The callback is read for each list, so a set_callback applies from the next list on.
            const zt::MutexLock lock(mutex_);
            callback = callback_;
            context = context_;
        }
        if (callback != nullptr) callback(list.data(), static_cast<int>(list.size()), context);
    }
}
