// The shared state of one generator run: options, the kernel under load, the reference
// forwarder's port, every connection and the reader threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector.h"
#include "kernel_process.h"
#include "reactor.h"

namespace kb {

struct Options {
    int connections = 10000;
    int workers = 4;
    int servers = 4;
    int pairs = 64;
    std::vector<size_t> sizes{64, 1024};
    std::vector<int> groups{10, 100, 1000};
    // ztlogin connections that relay and fan-out run over, one shape each.
    std::vector<int> links{1, 4};
    double seconds = 2.0;
    int presence_batch_ms = 0;  // 0 keeps the kernel's own interval
    int readers = 3;
    int limit_seconds = 300;
    std::string kernel_binary;
    std::string only;  // one phase after the log-ins ("relay", "groups", "presence"), or all when empty
};

struct Bench {
    Bench(const Options& options, KernelProcess& kernel_process, int kernel, int forwarder,
          pid_t forwarder_pid);

    const Options opt;
    KernelProcess& kernel;
    const int kernel_port;
    const int forwarder_port;
    const pid_t forwarder_pid;
    Collector collector;
    std::vector<std::unique_ptr<Conn>> owned;
    std::vector<std::unique_ptr<MessageRun>> runs;
    // Declared after what it reads, so it stops first.
    std::unique_ptr<Reactor> reactor;

    std::vector<Conn*> kernel_users;
    std::vector<Conn*> kernel_servers;
    std::vector<Conn*> forwarder_users;
    std::vector<Conn*> forwarder_servers;
    // The kernel's direct relay messages/s with content sizes[0], by the number of ztlogin
    // connections: what group deliveries/s are held against.
    std::map<int, double> direct_rate;

    int port_of(Target target) const { return target == Target::kernel ? kernel_port : forwarder_port; }
    MessageRun& new_run(int senders, uint32_t expected, uint32_t capacity);
    // ztlogin connections logged in with the key and answered.
    std::vector<Conn*> login_servers(Target target, int count);
    // User connections with uids first, first + 1, ... logged in and answered.
    std::vector<Conn*> login_users(Target target, uint32_t first, int count);
};

inline constexpr const char* kServerKey = "5a17e8c0d2b94f61a3c7e05b9d28f4a1";

// Polls the condition until it holds (true) or the time runs out (false).
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// Waits until the value stops changing for the quiet span (or the limit passes).
void wait_quiet(const std::function<uint64_t()>& value, std::chrono::milliseconds quiet,
                std::chrono::milliseconds limit);
// Time for a stream to reach its pace before it is measured.
std::chrono::milliseconds warm_up(const Options& opt);
// "1 ztlogin connection", "4 ztlogin connections".
std::string links_text(int links);

void phase_connections(Bench& bench);
void phase_heartbeats(Bench& bench);
void phase_relay(Bench& bench);
void phase_groups(Bench& bench);
void phase_presence(Bench& bench);

}  // namespace kb
