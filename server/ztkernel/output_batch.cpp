#include "ztkernel/output_batch.h"

#include <unordered_map>
#include <vector>

namespace output_batch {

namespace {

// Held bytes past which a run's output goes out at once rather than at its end: room for several
// messages to a thousand members, so that each member gets them in one write, while a run of
// wide fan-outs neither piles up memory nor keeps the first recipients waiting long.
constexpr size_t kHoldLimit = 1024 * 1024;
// Connections whose buffers are kept for the next run, and the largest buffer kept; the rest is
// given back.
constexpr size_t kKeptEntries = 4096;
constexpr size_t kKeptBuffer = 64 * 1024;

struct Entry {
    ConnectionPtr conn;
    std::vector<char> bytes;
};

struct State {
    Send send = nullptr;
    // Entries [0, used) hold this run's output; the rest keep their buffers for the next.
    std::vector<Entry> entries;
    size_t used = 0;
    std::unordered_map<const ClientContext*, size_t> index;
    size_t held = 0;
};

thread_local State state;

void write_out(State& s) {
    // Emptied first, so that the run's next frames start a fresh batch.
    const size_t used = s.used;
    s.used = 0;
    s.held = 0;
    s.index.clear();
    for (size_t i = 0; i < used; ++i) {
        Entry& e = s.entries[i];
        s.send(e.conn, e.bytes.data(), e.bytes.size());
        e.conn.reset();
        e.bytes.clear();
        if (e.bytes.capacity() > kKeptBuffer) std::vector<char>().swap(e.bytes);
    }
    if (s.entries.size() > kKeptEntries) s.entries.resize(kKeptEntries);
}

}  // namespace

void begin(Send send) {
    state.send = send;
}

bool hold(const ConnectionPtr& conn, std::span<const uint8_t> frame) {
    State& s = state;
    if (s.send == nullptr || !conn) return false;
    const auto [it, fresh] = s.index.try_emplace(conn.get(), s.used);
    if (fresh) {
        if (s.used == s.entries.size()) s.entries.emplace_back();
        s.entries[s.used++].conn = conn;
    }
    std::vector<char>& bytes = s.entries[it->second].bytes;
    bytes.insert(bytes.end(), reinterpret_cast<const char*>(frame.data()),
                 reinterpret_cast<const char*>(frame.data()) + frame.size());
    s.held += frame.size();
    if (s.held >= kHoldLimit) write_out(s);
    return true;
}

void flush() {
    State& s = state;
    if (s.send == nullptr) return;
    write_out(s);
    s.send = nullptr;
}

}  // namespace output_batch
