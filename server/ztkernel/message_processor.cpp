#include "ztkernel/message_processor.h"

#include <algorithm>

void MessageProcessor::Start(int n) {
    running_ = true;
    thread_count_ = std::max({thread_count_, n, 1});
    for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { ProcessThread(); });
}

bool MessageProcessor::Append(const ClientContext* key, FrameItem item) {
    auto [lane, created] = lanes_.try_emplace(key);
    lane->second.push_back(std::move(item));
    if (!created) return false;  // already waiting or being served; its thread comes back for it
    ready_.push_back(key);
    return true;
}

void MessageProcessor::Enqueue(FrameItem item) {
    const ClientContext* key = item.conn.get();
    bool ready = false;
    {
        const zt::MutexLock lock(mutex_);
        ready = Append(key, std::move(item));
    }
    if (ready) wake_.notify_one();
}

void MessageProcessor::Enqueue(std::vector<FrameItem>& items) {
    if (items.empty()) return;
    const ClientContext* key = items.front().conn.get();
    bool ready = false;
    {
        const zt::MutexLock lock(mutex_);
        for (FrameItem& item : items) ready = Append(key, std::move(item)) || ready;
    }
    items.clear();
    if (ready) wake_.notify_one();
}

void MessageProcessor::ProcessThread() {
    Lane batch;
    while (running_) {
        const ClientContext* key = nullptr;
        {
            const zt::MutexLock lock(mutex_);
            while (running_ && ready_.empty()) wake_.wait(mutex_);
            if (ready_.empty()) return;
            key = ready_.front();
            ready_.pop_front();
            batch.swap(lanes_.at(key));
        }
        size_t in_run = 0;
        for (const FrameItem& item : batch) {
            if (!running_) break;
            if (!item.task && !handler_) continue;
            try {
                if (item.task)
                    item.task();
                else
                    handler_(item.conn, item.bytes.data(), item.length);
            } catch (...) {
                // One frame's failure must not stop the thread.
            }
            if (++in_run == kRunFrames && run_end_) {
                run_end_();
                in_run = 0;
            }
        }
        // Before the items go: what a run sent reaches its connections before a connection
        // that only its frames kept is closed.
        if (run_end_) run_end_();
        {
            const zt::MutexLock lock(mutex_);
            const auto lane = lanes_.find(key);
            if (lane->second.empty())
                lanes_.erase(lane);
            else
                ready_.push_back(key);  // this thread loops straight back, so no one is woken
        }
        // Dropping the items may release the connection's last holder, which closes it.
        batch.clear();
    }
}

bool MessageProcessor::Idle() {
    const zt::MutexLock lock(mutex_);
    return lanes_.empty();
}

void MessageProcessor::Stop() {
    running_ = false;
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}
