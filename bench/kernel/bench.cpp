/*
 * Logs in the generator's connections against either the kernel or the reference forwarder, and
 * holds the timing helpers the phases share. Bench owns each new connection and registers it with
 * the reactor before its first frame is sent. Each log-in helper first snapshots a collector
 * counter, then polls until it has risen by the number of connections opened.
 */
#include "bench.h"

#include <iostream>
#include <thread>

#include "frames.h"
#include "wire_conn.h"

namespace kb {

// The collector and the reactor both get options.readers. The collector is declared first in
// Bench, so the reactor is built after the collector it reports to.
Bench::Bench(const Options& options, KernelProcess& kernel_process, int kernel, int forwarder,
             pid_t forwarder_process)
    : opt(options),
      kernel(kernel_process),
      kernel_port(kernel),
      forwarder_port(forwarder),
      forwarder_pid(forwarder_process),
      collector(options.readers),
      reactor(std::make_unique<Reactor>(options.readers, collector)) {}

// The run is kept in runs, so the returned reference stays valid for Bench's lifetime even as more
// runs are added.
MessageRun& Bench::new_run(int senders, uint32_t expected, uint32_t capacity) {
    runs.push_back(std::make_unique<MessageRun>(senders, expected, capacity));
    return *runs.back();
}

std::vector<Conn*> Bench::login_servers(Target target, int count) {
    std::vector<Conn*> out;
    // The echo count is taken before any log-in, so the wait below counts only this call's echoes.
    const uint64_t echoes = collector.echoes();
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port_of(target));
        // A failed connect stops opening more; the wait then expects echoes only for the
        // connections actually made.
        if (fd < 0) break;
        owned.push_back(std::make_unique<Conn>(fd, Role::server, target, 0));
        Conn& conn = *owned.back();
        reactor->add(conn);
        conn.send(server_login(static_cast<uint32_t>(7000 + i), kServerKey));
        // Frames of one connection are handled in order: the echo follows the log-in.
        conn.send(heartbeat(0));
        out.push_back(&conn);
    }
    // A time-out is not reported: the caller gets every connection opened, answered or not.
    wait_for([&] { return collector.echoes() >= echoes + out.size(); }, std::chrono::seconds(10));
    return out;
}

std::vector<Conn*> Bench::login_users(Target target, uint32_t first, int count) {
    std::vector<Conn*> out;
    // Connections are opened 1000 at a time, and each batch waits for its answers before the next;
    // 2500 users means batches of 1000, 1000 and 500.
    constexpr int kChunk = 1000;
    const uint64_t answered = collector.logins_answered;
    for (int start = 0; start < count; start += kChunk) {
        const int end = std::min(count, start + kChunk);
        for (int i = start; i < end; ++i) {
            const int fd = connect_loopback(port_of(target));
            if (fd < 0) {
                std::cerr << "connect failed after " << i << " connections" << std::endl;
                // On a failed connect or an unanswered batch, the connections made so far are
                // returned, so callers can get fewer than count.
                return out;
            }
            const uint32_t uid = first + static_cast<uint32_t>(i);
            owned.push_back(std::make_unique<Conn>(fd, Role::user, target, uid));
            Conn& conn = *owned.back();
            reactor->add(conn);
            conn.send(user_login(uid, 1));
            out.push_back(&conn);
        }
        if (!wait_for([&] { return collector.logins_answered >= answered + out.size(); },
                      std::chrono::seconds(10))) {
            std::cerr << "log-ins not answered: " << (collector.logins_answered - answered) << " of "
                      << out.size() << std::endl;
            return out;
        }
    }
    return out;
}

// The condition is checked before any sleep, so one that already holds returns true at once;
// otherwise it is polled every 2 ms.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Returns once the value has stayed the same for quiet, measured from its last change, or silently
// when limit passes.
void wait_quiet(const std::function<uint64_t()>& value, std::chrono::milliseconds quiet,
                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint64_t last = value();
    auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = value();
        if (now != last) {
            last = now;
            changed = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - changed >= quiet) {
            return;
        }
    }
}

std::chrono::milliseconds warm_up(const Options& opt) {
    // Half the run's seconds, at most 300 ms: 2.0 s gives min(300, 1000) = 300 ms, and 0.4 s gives
    // 200 ms.
    return std::chrono::milliseconds(std::min(300, static_cast<int>(opt.seconds * 500)));
}

std::string links_text(int links) {
    return std::to_string(links) + (links == 1 ? " ztlogin connection" : " ztlogin connections");
}

}  // namespace kb
