/*
 * Turns each frame the reader threads hand back into counters and latency samples. Frequent
 * counters and sample vectors live in a per-thread slot picked by the reader's thread index, so
 * readers mostly touch their own slot. The sum getters add the slots on demand, and take empties
 * the sample vectors under each slot's mutex. A MessageRun set through set_run decides which data
 * frames complete a message, and begin_presence arms the state that broadcast frames are matched
 * against.
 */
#include "collector.h"

#include "protocol/ptl_command.h"
#include "stats.h"

namespace kb {

// Per-number arrival counters are allocated only when a message needs more than one copy; with
// expected 1, every arrival completes its message and nothing is tracked per number.
MessageRun::MessageRun(int senders, uint32_t expected_, uint32_t capacity)
    : expected(expected_), capacity_(capacity) {
    for (int i = 0; i < senders; ++i) {
        completed_.push_back(std::make_unique<std::atomic<uint64_t>>(0));
        if (expected > 1) arrivals_.push_back(std::make_unique<std::atomic<uint32_t>[]>(capacity));
    }
}

bool MessageRun::arrive(uint64_t mid) {
    // mid splits into sender (high 32 bits) and number (low 32), so MessageRun::mid(3, 7) is
    // sender 3, message 7.
    const auto sender = static_cast<size_t>(mid >> 32);
    const auto n = static_cast<uint32_t>(mid);
    // Mids from senders beyond those given to the constructor are ignored and never counted.
    if (sender >= completed_.size()) return false;
    if (expected > 1) {
        // Only the arrival that brings the count exactly to expected completes the message; later
        // duplicates push it past and return false, and numbers at or above capacity are dropped.
        if (n >= capacity_ || arrivals_[sender][n].fetch_add(1) + 1 != expected) return false;
    }
    completed_[sender]->fetch_add(1);
    return true;
}

uint64_t MessageRun::completed_total() const {
    uint64_t total = 0;
    for (const auto& c : completed_) total += c->load();
    return total;
}

Collector::Collector(int threads) {
    for (int i = 0; i < threads; ++i) threads_.push_back(std::make_unique<PerThread>());
}

void Collector::on_frame(Conn& conn, std::span<const uint8_t> frame, int thread) {
    // thread indexes threads_ without a check, so it must be below the count given to the
    // constructor.
    PerThread& mine = *threads_[static_cast<size_t>(thread)];
    switch (command_of(frame)) {
        case ptl_cmd::login_fast:
            // The answer's socket id becomes the connection's conn_id; answers that are too short
            // or arrive on server connections are not counted.
            if (conn.role == Role::user && frame.size() >= at::login_socket_id + 4) {
                conn.conn_id = get_u32(frame.data() + at::login_socket_id);
                logins_answered.fetch_add(1);
            }
            return;
        case ptl_cmd::heartbeat:
            mine.echoes.fetch_add(1, std::memory_order_relaxed);
            // The echo is the heartbeat itself: sent back, it is the next one.
            if (conn.role == Role::user && refill_heartbeats && conn.send(frame))
                mine.resent.fetch_add(1, std::memory_order_relaxed);
            return;
        case ptl_cmd::data:
            if (conn.role == Role::user) on_data(conn, frame, mine);
            return;
        case ptl_cmd::broadcast_state:
            if (conn.role == Role::user) on_broadcast(conn, frame, mine);
            return;
        case ptl_cmd::load_group_member:
            if (conn.role == Role::server) on_member_request(conn, frame);
            return;
        case ptl_cmd::data_offline:
            offline_notices.fetch_add(1);
            return;
        default:
            return;
    }
}

void Collector::on_closed(Conn& conn, bool bad_frame) {
    if (bad_frame) bad_frames.fetch_add(1);
    (conn.role == Role::user ? closed_users : closed_servers).fetch_add(1);
}

void Collector::on_data(Conn& conn, std::span<const uint8_t> frame, PerThread& mine) {
    const int64_t arrived = now_ns();
    // Frames relayed by the kernel and by the forwarder carry the mid and send time at different
    // offsets, chosen by the connection's target.
    const bool delivered_layout = conn.target == Target::kernel;
    const size_t mid_at = delivered_layout ? at::delivered_server_mid : at::sent_server_mid;
    const size_t time_at = delivered_layout ? at::delivered_send_time : at::sent_send_time;
    // Frames too short to hold the send time are not counted as delivered.
    if (frame.size() < time_at + 8) return;
    mine.delivered.fetch_add(1, std::memory_order_relaxed);
    MessageRun* run = run_.load();
    if (run == nullptr) return;
    const uint64_t mid = get_u64(frame.data() + mid_at);
    // Latency is the arrival time minus the send time carried in the frame.
    const int64_t latency = arrived - static_cast<int64_t>(get_u64(frame.data() + time_at));
    const bool complete = run->arrive(mid);
    // Arrivals count toward completion even while not recording, so warm-up traffic advances the
    // run but adds no samples.
    if (!run->recording) return;
    const std::lock_guard lock(mine.samples_mutex);
    mine.deliveries.push_back(latency);
    if (complete) mine.completions.push_back(latency);
}

void Collector::on_broadcast(Conn& conn, std::span<const uint8_t> frame, PerThread& mine) {
    mine.broadcast_frames.fetch_add(1, std::memory_order_relaxed);
    mine.broadcast_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    // expected 0 means no presence measurement is armed: frames are still counted but their
    // entries are not inspected.
    const uint32_t expected = presence_expected_;
    if (expected == 0 || frame.size() < at::states_first) return;
    const uint8_t state = presence_state_;
    // Entries are 5 bytes with the state in the last byte. The count is capped by what the frame
    // holds: 80 bytes after states_first holds at most (80 - 4) / 5 = 15 entries, whatever its
    // count field says.
    const size_t entries =
        std::min<size_t>(get_u16(frame.data() + at::states_count), (frame.size() - at::states_first - 4) / 5);
    uint32_t matching = 0;
    for (size_t i = 0; i < entries; ++i)
        if (frame[at::states_first + 5 * i + 4] == state) ++matching;
    if (matching == 0) return;
    const int64_t arrived = now_ns();
    int64_t none = 0;
    // Only the first matching frame sets presence_first, through the exchange from 0.
    presence_first_.compare_exchange_strong(none, arrived);
    const uint32_t before = conn.presence_seen.fetch_add(matching);
    // A connection completes once, on the frame that carries its seen count across expected: with
    // expected 10, seen 8 and 3 matching, 8 < 10 and 11 >= 10.
    if (before < expected && before + matching >= expected) {
        presence_complete_.fetch_add(1);
        const std::lock_guard lock(mine.samples_mutex);
        mine.presence.push_back(arrived);
    }
}

void Collector::on_member_request(Conn& conn, std::span<const uint8_t> frame) {
    member_requests.fetch_add(1);
    // Requests shorter than 14 bytes are counted but get no answer.
    if (frame.size() < 14) return;
    const uint32_t gid = get_u32(frame.data() + 12);
    std::vector<uint32_t> members;
    {
        const std::lock_guard lock(groups_mutex_);
        const auto it = groups_.find(gid);
        if (it == groups_.end()) return;
        // The member list is copied so that the send happens outside the lock.
        members = it->second;
    }
    conn.send(member_answer(frame, members));
}

void Collector::set_group(uint32_t gid, std::vector<uint32_t> members) {
    const std::lock_guard lock(groups_mutex_);
    groups_[gid] = std::move(members);
}

// expected is stored last, so a reader that sees the new expected also sees the new state and the
// reset counters.
void Collector::begin_presence(uint8_t state, uint32_t expected) {
    presence_state_ = state;
    presence_complete_ = 0;
    presence_first_ = 0;
    presence_expected_ = expected;
}

// The sum is not a snapshot: slots are read one by one while readers keep adding.
uint64_t Collector::echoes() const {
    uint64_t total = 0;
    for (const auto& t : threads_) total += t->echoes.load();
    return total;
}

uint64_t Collector::heartbeats_resent() const {
    uint64_t total = 0;
    for (const auto& t : threads_) total += t->resent.load();
    return total;
}

uint64_t Collector::delivered() const {
    uint64_t total = 0;
    for (const auto& t : threads_) total += t->delivered.load();
    return total;
}

uint64_t Collector::broadcast_frames() const {
    uint64_t total = 0;
    for (const auto& t : threads_) total += t->broadcast_frames.load();
    return total;
}

uint64_t Collector::broadcast_bytes() const {
    uint64_t total = 0;
    for (const auto& t : threads_) total += t->broadcast_bytes.load();
    return total;
}

template <class Member>
std::vector<int64_t> Collector::take(Member member) {
    std::vector<int64_t> all;
    for (const auto& t : threads_) {
        const std::lock_guard lock(t->samples_mutex);
        auto& mine = (*t).*member;
        all.insert(all.end(), mine.begin(), mine.end());
        mine.clear();
    }
    return all;
}

std::vector<int64_t> Collector::take_deliveries() {
    return take(&PerThread::deliveries);
}
std::vector<int64_t> Collector::take_completions() {
    return take(&PerThread::completions);
}
std::vector<int64_t> Collector::take_presence_times() {
    return take(&PerThread::presence);
}

}  // namespace kb
