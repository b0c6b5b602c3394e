// Idle logged-in connections: how fast they log in, whether the kernel keeps them, and the
// kernel's resident memory per connection; then heartbeats from all of them at once.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "bench.h"
#include "stats.h"

namespace kb {

// The ztlogin connections are logged in and given 300 ms before the first RSS reading, so the
// growth measured covers the user log-ins.
void phase_connections(Bench& bench) {
    const int n = bench.opt.connections;
    bench.kernel_servers = bench.login_servers(Target::kernel, bench.opt.servers);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_before = rss_kib(bench.kernel.pid());
    const int64_t started = now_ns();
    bench.kernel_users = bench.login_users(Target::kernel, 1, n);
    const int64_t took = now_ns() - started;
    // After a second the kernel's RSS and descriptors are read again, and every user connection
    // not marked closed counts as held.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_after = rss_kib(bench.kernel.pid());
    const int descriptors = open_descriptors(bench.kernel.pid());
    size_t held = 0;
    for (const Conn* c : bench.kernel_users) held += c->closed ? 0 : 1;
    // Memory per connection divides by the users that logged in, which may be fewer than asked
    // for: 40000 KiB of growth over 10000 users prints 4.00 KiB, and no users prints 0.
    const auto users = static_cast<double>(bench.kernel_users.size());

    std::printf("\n[idle connections]\n");
    std::printf("  log-ins answered         %s of %d in %s (%s log-ins/s, connect included)\n",
                count(users).c_str(), n, millis(took).c_str(),
                count(users / (static_cast<double>(took) / 1e9)).c_str());
    std::printf("  held after 1 s           %s user connections open (kernel has %d descriptors open)\n",
                count(static_cast<double>(held)).c_str(), descriptors);
    std::printf(
        "  kernel RSS               %ld KiB before, %ld KiB with the users: %.2f KiB per connection\n",
        rss_before, rss_after, users > 0 ? static_cast<double>(rss_after - rss_before) / users : 0.0);
}

void phase_heartbeats(Bench& bench) {
    // Each user sends four heartbeats in one write; while refill_heartbeats is set the collector
    // resends heartbeats, counted by heartbeats_resent, so the load keeps running until it is
    // cleared.
    constexpr int kInFlight = 4;
    Collector& col = bench.collector;
    const uint64_t echoes_at_start = col.echoes();
    const uint64_t resent_at_start = col.heartbeats_resent();
    col.refill_heartbeats = true;
    uint64_t first_sent = 0;
    for (Conn* c : bench.kernel_users) {
        Bytes burst;
        const Bytes one = heartbeat(c->uid);
        for (int i = 0; i < kInFlight; ++i) burst.insert(burst.end(), one.begin(), one.end());
        if (c->send(burst)) first_sent += kInFlight;
    }
    // Half a second passes before measuring, so the window starts with the load under way; only
    // echoes inside the window make the rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t e0 = col.echoes();
    const int64_t t0 = now_ns();
    const double cpu0 = cpu_seconds(bench.kernel.pid());
    const double own0 = cpu_seconds(::getpid());
    std::this_thread::sleep_for(std::chrono::duration<double>(bench.opt.seconds));
    const uint64_t e1 = col.echoes();
    const int64_t t1 = now_ns();
    const double cpu1 = cpu_seconds(bench.kernel.pid());
    const double own1 = cpu_seconds(::getpid());
    col.refill_heartbeats = false;
    // Refilling stops, and the echo count is let settle (no change for 300 ms, at most 5 s) before
    // the echoes are compared with every heartbeat sent, the first bursts included.
    wait_quiet([&] { return col.echoes(); }, std::chrono::milliseconds(300), std::chrono::seconds(5));
    const uint64_t sent = first_sent + col.heartbeats_resent() - resent_at_start;
    const uint64_t answered = col.echoes() - echoes_at_start;
    const double rate = static_cast<double>(e1 - e0) / (static_cast<double>(t1 - t0) / 1e9);

    std::printf("\n[frames accepted]\n");
    std::printf(
        "  heartbeats               %s frames/s answered (%s connections, %d in flight each, %.1f s)\n",
        count(rate).c_str(), count(static_cast<double>(bench.kernel_users.size())).c_str(), kInFlight,
        bench.opt.seconds);
    const double span = static_cast<double>(t1 - t0) / 1e9;
    // Cores are CPU seconds over wall seconds: 3.0 s of CPU in a 2.0 s window is 1.50 cores.
    std::printf("  CPU                      kernel %.2f cores, generator %.2f cores\n", (cpu1 - cpu0) / span,
                (own1 - own0) / span);
    std::printf("  echoes missing           %s of %s sent\n",
                count(static_cast<double>(sent - answered)).c_str(),
                count(static_cast<double>(sent)).c_str());
}

}  // namespace kb
