// What the generator makes of every frame that comes back: log-in answers, heartbeat echoes,
// delivered messages (counted per message and timed), member requests answered from the group
// table, and presence batches counted per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "reactor.h"

namespace kb {

// One measured stream of messages. server_mid carries the sender in its high half and the
// message's number in the low half; a message is complete when `expected` copies arrived.
class MessageRun {
  public:
    MessageRun(int senders, uint32_t expected, uint32_t capacity);
    static uint64_t mid(int sender, uint32_t n) { return (static_cast<uint64_t>(sender) << 32) | n; }

    // Counts one arrival; true when it completed its message.
    bool arrive(uint64_t mid);
    uint64_t completed(int sender) const { return completed_[static_cast<size_t>(sender)]->load(); }
    uint64_t completed_total() const;
    uint32_t capacity() const { return capacity_; }

    const uint32_t expected;
    std::atomic<bool> recording{false};

  private:
    const uint32_t capacity_;
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> completed_;
    std::vector<std::unique_ptr<std::atomic<uint32_t>[]>> arrivals_;
};

class Collector : public FrameSink {
  public:
    explicit Collector(int threads);

    void on_frame(Conn& conn, std::span<const uint8_t> frame, int thread) override;
    void on_closed(Conn& conn, bool bad_frame) override;

    // Heartbeats: a user connection that gets its echo sends the next one while refilling.
    std::atomic<bool> refill_heartbeats{false};
    uint64_t echoes() const;
    uint64_t heartbeats_resent() const;

    // Messages go to the run set here (which must outlive the collector).
    void set_run(MessageRun* run) { run_ = run; }
    uint64_t delivered() const;
    // Delivery latencies and message completion latencies, taken (and cleared).
    std::vector<int64_t> take_deliveries();
    std::vector<int64_t> take_completions();

    // Member lists that the ztlogin connections answer with.
    void set_group(uint32_t gid, std::vector<uint32_t> members);

    // Presence: a connection is complete when it has seen `expected` entries in `state`.
    void begin_presence(uint8_t state, uint32_t expected);
    uint32_t presence_complete() const { return presence_complete_; }
    int64_t presence_first_ns() const { return presence_first_; }
    std::vector<int64_t> take_presence_times();
    uint64_t broadcast_frames() const;
    uint64_t broadcast_bytes() const;

    std::atomic<uint64_t> logins_answered{0};
    std::atomic<uint64_t> member_requests{0};
    std::atomic<uint64_t> offline_notices{0};
    std::atomic<uint64_t> closed_users{0};
    std::atomic<uint64_t> closed_servers{0};
    std::atomic<uint64_t> bad_frames{0};

  private:
    struct alignas(64) PerThread {
        std::atomic<uint64_t> echoes{0};
        std::atomic<uint64_t> resent{0};
        std::atomic<uint64_t> delivered{0};
        std::atomic<uint64_t> broadcast_frames{0};
        std::atomic<uint64_t> broadcast_bytes{0};
        std::mutex samples_mutex;
        std::vector<int64_t> deliveries;
        std::vector<int64_t> completions;
        std::vector<int64_t> presence;
    };
    void on_data(Conn& conn, std::span<const uint8_t> frame, PerThread& mine);
    void on_broadcast(Conn& conn, std::span<const uint8_t> frame, PerThread& mine);
    void on_member_request(Conn& conn, std::span<const uint8_t> frame);
    template <class Member>
    std::vector<int64_t> take(Member member);

    std::vector<std::unique_ptr<PerThread>> threads_;
    std::atomic<MessageRun*> run_{nullptr};
    std::mutex groups_mutex_;
    std::map<uint32_t, std::vector<uint32_t>> groups_;
    std::atomic<uint8_t> presence_state_{0};
    std::atomic<uint32_t> presence_expected_{0};
    std::atomic<uint32_t> presence_complete_{0};
    std::atomic<int64_t> presence_first_{0};
};

}  // namespace kb
