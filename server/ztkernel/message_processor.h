// The processing pool: frames cut by the epoll workers wait here for a processing thread. Frames
// of one connection are handled one at a time, in arrival order; different connections in parallel.
// A connection's close is reported through the same queue, after the frames that came before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/client_context.h"

struct FrameItem {
    ConnectionPtr conn;
    std::vector<char> bytes;
    size_t length = 0;
    // Run in place of the handler (a close report); empty for a frame.
    std::function<void()> task;
};

class MessageProcessor {
  public:
    using Handler = std::function<void(const ConnectionPtr&, const char*, size_t)>;
    // Called on the processing thread after each run of frames it handled (a connection's
    // frames taken at once, in slices of at most kRunFrames).
    using RunEnd = std::function<void()>;
    static constexpr size_t kRunFrames = 32;

    explicit MessageProcessor(int thread_count) : thread_count_(thread_count) {}
    ~MessageProcessor() { Stop(); }
    MessageProcessor(const MessageProcessor&) = delete;
    MessageProcessor& operator=(const MessageProcessor&) = delete;

    void SetHandler(Handler handler) { handler_ = std::move(handler); }
    void SetRunEnd(RunEnd run_end) { run_end_ = std::move(run_end); }
    void Start(int n);
    void Enqueue(FrameItem item);
    // Frames of one connection, in arrival order, under one lock; leaves items empty.
    void Enqueue(std::vector<FrameItem>& items);
    void Stop();
    // No frame waits or is being handled.
    bool Idle();

  private:
    // The frames of one connection still to be handled; the connection is in ready_ or in a
    // thread's hands exactly while its lane exists. A thread takes a lane's frames all at once
    // and leaves it empty while it handles them, so later frames wait behind them.
    using Lane = std::deque<FrameItem>;

    // Appends under the lock; true when the connection became ready and a thread must be woken.
    bool Append(const ClientContext* key, FrameItem item) REQUIRES(mutex_);

    void ProcessThread();

    std::unordered_map<const ClientContext*, Lane> lanes_ GUARDED_BY(mutex_);
    std::deque<const ClientContext*> ready_ GUARDED_BY(mutex_);
    zt::Mutex mutex_;
    zt::CondVar wake_;
    std::vector<std::thread> threads_;
    std::atomic<bool> running_{false};
    int thread_count_;
    Handler handler_;
    RunEnd run_end_;
};
