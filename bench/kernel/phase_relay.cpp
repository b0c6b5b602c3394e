// Direct relay between pairs of users, on the kernel and on the plain forwarder in turn, over
// one ztlogin connection and over several: the most messages per second a window of messages
// in flight reaches, then the latency at half of that rate.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "bench.h"
#include "sender.h"
#include "stats.h"

namespace kb {

namespace {

// Figures of one measured span: rate is completions per second, the two core counts are CPU
// seconds per wall second of the target process and of this process, latencies are in nanoseconds,
// and lost is what was sent but never completed.
struct StreamFigures {
    double rate = 0;
    double target_cores = 0;
    double generator_cores = 0;
    int64_t p50 = 0;
    int64_t p99 = 0;
    int64_t p999 = 0;
    uint64_t sent = 0;
    uint64_t lost = 0;
};

// max comes from the windowed run and half from the paced run at half of its rate; frame_bytes is
// the size of one data frame of the shape.
struct RelayFigures {
    StreamFigures max;
    StreamFigures half;
    size_t frame_bytes = 0;
};

// One stream on every ztlogin connection; the figures of its measured span.
StreamFigures stream(Bench& bench, const std::vector<Conn*>& servers,
                     const std::vector<std::vector<Bytes>>& plans, size_t window, double rate_each,
                     pid_t target) {
    const int k = static_cast<int>(servers.size());
    MessageRun& run = bench.new_run(k, 1, 0);
    // The collector is pointed at this run for its duration and detached once the stragglers are
    // in.
    bench.collector.set_run(&run);
    std::vector<std::unique_ptr<Sender>> senders;
    // One sender per server connection, numbered by its index, each cycling through that
    // connection's templates; a rate_each of 0 selects window mode.
    for (int s = 0; s < k; ++s) {
        SendPlan plan;
        plan.conn = servers[static_cast<size_t>(s)];
        plan.sender = s;
        plan.templates = plans[static_cast<size_t>(s)];
        plan.window = window;
        plan.rate = rate_each;
        plan.burst = 32;
        senders.push_back(std::make_unique<Sender>(std::move(plan), run));
    }
    // The senders already run during the warm-up, so the measured span starts from a steady state.
    std::this_thread::sleep_for(warm_up(bench.opt));
    // CPU time, completion count and clock are all read at both ends of the span, so rate and core
    // figures cover the same interval.
    const double cpu0 = cpu_seconds(target);
    const double own0 = cpu_seconds(::getpid());
    const uint64_t c0 = run.completed_total();
    const int64_t t0 = now_ns();
    run.recording = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(bench.opt.seconds));
    run.recording = false;
    const uint64_t c1 = run.completed_total();
    const int64_t t1 = now_ns();
    const double cpu1 = cpu_seconds(target);
    const double own1 = cpu_seconds(::getpid());
    uint64_t sent = 0;
    // Stopping joins each sender thread, so its sent count is final before it is summed.
    for (auto& s : senders) {
        s->stop();
        sent += s->sent();
    }
    // Up to 3 s for stragglers, so lost counts only messages that never complete, not ones still
    // in flight.
    wait_for([&] { return run.completed_total() >= sent; }, std::chrono::seconds(3));
    bench.collector.set_run(nullptr);

    StreamFigures f;
    // E.g. 2,000,000 completions over 2.0 s give a rate of 1,000,000 msg/s.
    const double span = static_cast<double>(t1 - t0) / 1e9;
    f.rate = static_cast<double>(c1 - c0) / span;
    f.target_cores = (cpu1 - cpu0) / span;
    f.generator_cores = (own1 - own0) / span;
    std::vector<int64_t> lat = bench.collector.take_deliveries();
    // Completions are drained and dropped so they do not carry into the next run.
    bench.collector.take_completions();
    f.p50 = percentile(lat, 0.50);
    f.p99 = percentile(lat, 0.99);
    f.p999 = percentile(lat, 0.999);
    f.sent = sent;
    // min keeps lost at zero rather than wrapping when more completions than sends were counted.
    f.lost = sent - std::min(sent, run.completed_total());
    return f;
}

RelayFigures relay(Bench& bench, Target target, size_t content, int links) {
    // Kernel and forwarder runs use their own users, servers and process id; only the first links
    // server connections are used, fewer when fewer exist.
    const auto& users = target == Target::kernel ? bench.kernel_users : bench.forwarder_users;
    const auto& all = target == Target::kernel ? bench.kernel_servers : bench.forwarder_servers;
    const std::vector<Conn*> servers(all.begin(), all.begin() + std::min<ptrdiff_t>(links, std::ssize(all)));
    const size_t pairs = static_cast<size_t>(bench.opt.pairs);
    std::vector<std::vector<Bytes>> plans(servers.size());
    // User i sends to user pairs + i, so users needs at least 2 * pairs entries; pairs are dealt
    // round-robin over the connections, e.g. 4 pairs on 3 links give pairs 0 and 3 to the first
    // and 1 and 2 to the others.
    for (size_t i = 0; i < pairs; ++i) {
        const Conn& a = *users[i];
        const Conn& b = *users[pairs + i];
        plans[i % servers.size()].push_back(data_server(a.uid, b.uid, 0, a.conn_id, content));
    }
    RelayFigures r;
    // Needs at least one pair, since the first plan supplies the frame size.
    r.frame_bytes = plans[0][0].size();
    const pid_t pid = target == Target::kernel ? bench.kernel.pid() : bench.forwarder_pid;
    // Window mode with 512 in flight per link measures the highest rate.
    r.max = stream(bench, servers, plans, 512, 0, pid);
    // The paced run splits half the highest rate over the links, e.g. 800,000 msg/s on 4 links
    // gives 100,000 per sender.
    r.half = stream(bench, servers, plans, 0, r.max.rate / 2 / static_cast<double>(servers.size()), pid);
    return r;
}

std::string us_pair(int64_t a, int64_t b) {
    return micros(a) + " / " + micros(b);
}

void relay_shape(Bench& bench, size_t content, int links) {
    // The same shape runs on the kernel and then on the forwarder; the kernel's highest rate for
    // the first content size is kept per link count in direct_rate.
    const RelayFigures k = relay(bench, Target::kernel, content, links);
    const RelayFigures f = relay(bench, Target::forwarder, content, links);
    if (content == bench.opt.sizes.front()) bench.direct_rate[links] = k.max.rate;
    std::printf("  content %zu bytes (data frame of %zu bytes), %s\n", content, k.frame_bytes,
                links_text(links).c_str());
    std::printf("    %-34s %-22s %-22s %s\n", "", "ztkernel", "plain forwarder", "kernel/forwarder");
    // Ratios print 0 when the forwarder figure is 0, instead of dividing by it.
    std::printf("    %-34s %-22s %-22s %.2f\n", "max throughput (msg/s)", count(k.max.rate).c_str(),
                count(f.max.rate).c_str(), f.max.rate > 0 ? k.max.rate / f.max.rate : 0.0);
    std::printf("    %-34s %-22s %-22s\n", "p50 / p99 at max (512 per link)",
                us_pair(k.max.p50, k.max.p99).c_str(), us_pair(f.max.p50, f.max.p99).c_str());
    std::printf("    %-34s %-22s %-22s\n", "rate at half (msg/s)", count(k.half.rate).c_str(),
                count(f.half.rate).c_str());
    std::printf("    %-34s %-22s %-22s %.2f (p99)\n", "p50 / p99 at half rate",
                us_pair(k.half.p50, k.half.p99).c_str(), us_pair(f.half.p50, f.half.p99).c_str(),
                f.half.p99 > 0 ? static_cast<double>(k.half.p99) / static_cast<double>(f.half.p99) : 0.0);
    std::printf("    %-34s %-22s %-22s\n", "p99.9 at half rate", micros(k.half.p999).c_str(),
                micros(f.half.p999).c_str());
    std::printf("    %-34s %-22.2f %-22.2f\n", "server CPU at max (cores)", k.max.target_cores,
                f.max.target_cores);
    std::printf("    %-34s %-22.2f %-22.2f\n", "generator CPU at max (cores)", k.max.generator_cores,
                f.max.generator_cores);
    // Loss adds the windowed and the paced runs together.
    std::printf("    %-34s %-22s %-22s\n", "messages lost",
                (count(static_cast<double>(k.max.lost + k.half.lost)) + " of " +
                 count(static_cast<double>(k.max.sent + k.half.sent)))
                    .c_str(),
                (count(static_cast<double>(f.max.lost + f.half.lost)) + " of " +
                 count(static_cast<double>(f.max.sent + f.half.sent)))
                    .c_str());
    // Throughput is met when the kernel reaches at least half the forwarder's rate, and latency
    // when its p99 at half rate is under 1,000,000 ns.
    std::printf("    target: throughput within 2x of the forwarder: %s; p99 under 1 ms at half rate: %s\n",
                k.max.rate * 2 >= f.max.rate ? "met" : "not met", k.half.p99 < 1000000 ? "met" : "not met");
}

}  // namespace

void phase_relay(Bench& bench) {
    const size_t pairs = static_cast<size_t>(bench.opt.pairs);
    // Returns without output when there are too few kernel users for the pairs; the forwarder is
    // logged in only after this check and needs the same 2 * pairs users.
    if (bench.kernel_users.size() < 2 * pairs) return;
    bench.forwarder_servers = bench.login_servers(Target::forwarder, bench.opt.servers);
    bench.forwarder_users = bench.login_users(Target::forwarder, 1, static_cast<int>(2 * pairs));
    if (bench.forwarder_users.size() < 2 * pairs) return;

    std::printf("\n[direct relay] %zu pairs of users, %.1f s per figure\n", pairs, bench.opt.seconds);
    // Every content size is run with every link count, and each combination prints its own table.
    for (const size_t content : bench.opt.sizes)
        for (const int links : bench.opt.links) relay_shape(bench, content, links);
}

}  // namespace kb
