// Office-mode presence: every user changes state at once, and the kernel's next batch has to
// reach every active connection with every change.
#include <algorithm>
#include <cstdio>

#include "bench.h"
#include "stats.h"

namespace kb {

void phase_presence(Bench& bench) {
    // The collector is armed with the state and the number of users before the first change is
    // sent, so arrivals that come back quickly are still counted.
    constexpr uint8_t kBusy = 2;
    Collector& col = bench.collector;
    const auto users = static_cast<uint32_t>(bench.kernel_users.size());
    // Broadcast totals are taken here so that the last printed line reports only what this phase
    // added.
    const uint64_t frames0 = col.broadcast_frames();
    const uint64_t bytes0 = col.broadcast_bytes();
    col.begin_presence(kBusy, users);
    const int64_t first_change = now_ns();
    // Each user sends its own change on its own connection; first_change and last_change bracket
    // the whole send loop.
    for (Conn* c : bench.kernel_users) c->send(presence_change(c->uid, kBusy));
    const int64_t last_change = now_ns();
    // A batch interval of 0 or less in the options falls back to 4000 ms.
    const int batch_ms = bench.opt.presence_batch_ms > 0 ? bench.opt.presence_batch_ms : 4000;
    // Waits up to the batch interval plus 20 s (24 s with the default) for every connection to
    // hold all the changes.
    wait_for([&] { return col.presence_complete() >= users; }, std::chrono::milliseconds(batch_ms + 20000));
    std::vector<int64_t> done = col.take_presence_times();
    const int64_t first_arrival = col.presence_first_ns();
    wait_quiet([&] { return col.broadcast_frames(); }, std::chrono::milliseconds(300),
               std::chrono::seconds(5));
    // Sorted, then made relative to the last change sent, so done.back() is the latest completion
    // and the percentiles read as time after the last change.
    std::sort(done.begin(), done.end());
    for (auto& t : done) t -= last_change;

    std::printf(
        "\n[presence batch] office mode, %s active users each changing state once, batch every %d ms\n",
        count(users).c_str(), batch_ms);
    std::printf("  changes sent in          %s (from the users' own connections)\n",
                millis(last_change - first_change).c_str());
    std::printf("  connections with all     %s of %s\n", count(static_cast<double>(done.size())).c_str(),
                count(users).c_str());
    // With no first frame or no completed connection, only the counts above are printed.
    if (first_arrival == 0 || done.empty()) return;
    const int64_t last = done.back();
    std::printf("  first batch frame        %s after the last change (waits for the batch tick)\n",
                millis(first_arrival - last_change).c_str());
    std::printf("  every change, per conn   p50 %s, p99 %s, last %s after the last change\n",
                millis(percentile(done, 0.5)).c_str(), millis(percentile(done, 0.99)).c_str(),
                millis(last).c_str());
    // last + last_change turns the last completion back into a clock time; e.g. last change at
    // 10.0 s, last completion 4.2 s later and first frame at 13.9 s give a spread of 0.3 s.
    std::printf("  batch spread             %s from the first frame to the last connection complete\n",
                millis(last + last_change - first_arrival).c_str());
    // The byte count is divided by 2^20 to give MiB.
    std::printf("  broadcast                %s frames, %.1f MiB in all\n",
                count(static_cast<double>(col.broadcast_frames() - frames0)).c_str(),
                static_cast<double>(col.broadcast_bytes() - bytes0) / (1 << 20));
}

}  // namespace kb
