// A thread that writes messages on one ztlogin connection, either as fast as a window of
// messages in flight allows or paced at a fixed rate; every burst is stamped with the time of
// its write and each message with its own number.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "collector.h"

namespace kb {

struct SendPlan {
    Conn* conn = nullptr;
    int sender = 0;
    std::vector<Bytes> templates;  // data_server frames, used in turn
    size_t window = 0;             // messages not yet complete, when rate is 0
    double rate = 0;               // messages per second, when not 0
    size_t burst = 32;             // most messages in one write
};

class Sender {
  public:
    Sender(SendPlan plan, MessageRun& run);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void stop();
    uint64_t sent() const { return sent_; }

  private:
    void loop();
    size_t due(int64_t started) const;

    const SendPlan plan_;
    MessageRun& run_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace kb
