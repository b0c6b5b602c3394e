/*
 * Drives one sender thread from construction until stop: each pass works out how many messages are
 * due, writes them as one burst copied from the templates, and only then advances sent_, which due
 * reads in both modes.
 */
#include "sender.h"

#include <sys/prctl.h>

#include <algorithm>

#include "stats.h"

namespace kb {

Sender::Sender(SendPlan plan, MessageRun& run) : plan_(std::move(plan)), run_(run) {
    thread_ = std::thread([this] { loop(); });
}

Sender::~Sender() {
    stop();
}

// joinable makes a second call a no-op, so an explicit stop followed by the destructor joins only
// once.
void Sender::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

// Paced mode owes elapsed time times rate, e.g. 1000 msg/s after 2.5 ms owes 2; window mode tops
// up to the window, e.g. window 512 with 500 in flight gives 12.
size_t Sender::due(int64_t started) const {
    const uint64_t sent = sent_;
    if (plan_.rate > 0) {
        const auto owed = static_cast<uint64_t>(static_cast<double>(now_ns() - started) * plan_.rate / 1e9);
        return owed > sent ? static_cast<size_t>(owed - sent) : 0;
    }
    const uint64_t in_flight = sent - std::min(sent, run_.completed(plan_.sender));
    return in_flight < plan_.window ? static_cast<size_t>(plan_.window - in_flight) : 0;
}

void Sender::loop() {
    // Short sleeps between paced bursts should stay short.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    Bytes buffer;
    const int64_t started = now_ns();
    while (!stopping_) {
        const uint64_t sent = sent_;
        size_t n = std::min(due(started), plan_.burst);
        // When run_.expected is above 1, the total sent is held at run_.capacity().
        if (run_.expected > 1)
            n = std::min<size_t>(n, run_.capacity() - std::min<uint64_t>(sent, run_.capacity()));
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        buffer.clear();
        const int64_t stamp = now_ns();
        for (size_t i = 0; i < n; ++i) {
            // Templates are used in turn by message number; every message of a burst gets its own
            // id from sender and number but shares one send time.
            const Bytes& t = plan_.templates[(sent + i) % plan_.templates.size()];
            const size_t at_start = buffer.size();
            buffer.insert(buffer.end(), t.begin(), t.end());
            put_u64(buffer.data() + at_start + at::sent_server_mid,
                    MessageRun::mid(plan_.sender, static_cast<uint32_t>(sent + i)));
            put_u64(buffer.data() + at_start + at::sent_send_time, static_cast<uint64_t>(stamp));
        }
        // A failed write ends the thread and leaves sent_ unchanged.
        if (!plan_.conn->send(buffer)) return;
        sent_ = sent + n;
    }
}

}  // namespace kb
