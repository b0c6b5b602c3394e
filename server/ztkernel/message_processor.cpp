#include "message_processor.h"

#include <algorithm>

void MessageProcessor::Start(int n) {
    running_ = true;
    thread_count_ = std::max({thread_count_, n, 1});
    for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { ProcessThread(); });
}

void MessageProcessor::Enqueue(FrameItem item) {
    const ClientContext* key = item.conn.get();
    {
        const std::lock_guard lock(mutex_);
        auto [lane, created] = lanes_.try_emplace(key);
        lane->second.push_back(std::move(item));
        if (!created) return;  // already waiting or being served; its thread comes back for it
        ready_.push_back(key);
    }
    wake_.notify_one();
}

void MessageProcessor::ProcessThread() {
    while (running_) {
        FrameItem item;
        const ClientContext* key = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !running_ || !ready_.empty(); });
            if (ready_.empty()) return;
            key = ready_.front();
            ready_.pop_front();
            Lane& lane = lanes_.at(key);
            item = std::move(lane.front());
            lane.pop_front();
        }
        if (handler_) {
            try {
                handler_(item.conn, item.bytes.data(), item.length);
            } catch (...) {
                // One frame's failure must not stop the thread.
            }
        }
        bool requeued = false;
        {
            const std::lock_guard lock(mutex_);
            const auto lane = lanes_.find(key);
            if (lane->second.empty()) {
                lanes_.erase(lane);
            } else {
                ready_.push_back(key);
                requeued = true;
            }
        }
        if (requeued) wake_.notify_one();
        // Dropping the item may release the connection's last holder, which closes it.
    }
}

void MessageProcessor::Stop() {
    running_ = false;
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}
