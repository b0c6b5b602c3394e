// Group fan-out over one ztlogin connection and over several, each posting to a group of its
// own: the first message to a group the kernel has not cached (it asks a ztlogin connection for
// the members and delivers when the answer comes), then a stream of messages to the cached
// groups. Deliveries per second are held against direct relay messages per second over the same
// number of connections.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "sender.h"
#include "stats.h"

namespace kb {

namespace {

// Only the delivery rate is returned; phase_groups weighs it against the direct relay rate over as
// many connections.
struct FanOutFigures {
    double deliveries = 0;  // per second
};

// Link l's members are users l*size to l*size + size - 1, wrapping around the user list: with 25
// users, size 10 and 3 links, link 2 has users 20 to 24, then 0 to 4. Its poster is its first
// member, and each group gets a fresh gid registered with the collector.
FanOutFigures fan_out(Bench& bench, int size, int links, uint32_t& next_gid) {
    // Each link's group has members of its own while the users last, so the links' deliveries
    // go to different connections, as for different groups of a real installation.
    const size_t users = bench.kernel_users.size();
    std::vector<Bytes> messages;
    for (int l = 0; l < links; ++l) {
        std::vector<uint32_t> members;
        for (int i = 0; i < size; ++i)
            members.push_back(bench.kernel_users[static_cast<size_t>(l * size + i) % users]->uid);
        const uint32_t gid = next_gid++;
        bench.collector.set_group(gid, members);
        const Conn& poster = *bench.kernel_users[static_cast<size_t>(l * size) % users];
        messages.push_back(data_server(poster.uid, 0, gid, poster.conn_id, bench.opt.sizes.front()));
    }
    // The poster is left out of the delivery, so each message completes after size - 1 deliveries.
    const auto expected = static_cast<uint32_t>(size - 1);
    // Link l posts on the l-th ztlogin connection; the caller skips link counts above the number
    // of those connections.
    const std::vector<Conn*> servers(bench.kernel_servers.begin(), bench.kernel_servers.begin() + links);

    // The first message to each group waits for its member list.
    const uint64_t requests_before = bench.collector.member_requests;
    // One message per link, each stamped with its id and send time at the fixed offsets just
    // before it goes out; the wait ends when every link's message has completed, or after 5 s.
    MessageRun& first = bench.new_run(links, expected, 1);
    first.recording = true;
    bench.collector.set_run(&first);
    for (int l = 0; l < links; ++l) {
        Bytes one = messages[static_cast<size_t>(l)];
        put_u64(one.data() + at::sent_server_mid, MessageRun::mid(l, 0));
        put_u64(one.data() + at::sent_send_time, static_cast<uint64_t>(now_ns()));
        servers[static_cast<size_t>(l)]->send(one);
    }
    const bool arrived = wait_for([&] { return first.completed_total() == static_cast<uint64_t>(links); },
                                  std::chrono::seconds(5));
    first.recording = false;
    // The first messages' completion times are kept and their single deliveries discarded, so
    // neither mixes with the stream's figures.
    std::vector<int64_t> first_done = bench.collector.take_completions();
    bench.collector.take_deliveries();
    const uint64_t requests = bench.collector.member_requests - requests_before;

    // Then as many as a window of messages in flight on each link allows.
    const size_t window = std::max<size_t>(2, 4000 / static_cast<size_t>(size));
    MessageRun& run = bench.new_run(links, expected, 1u << 20);
    bench.collector.set_run(&run);
    const uint64_t d_start = bench.collector.delivered();
    std::vector<std::unique_ptr<Sender>> senders;
    for (int l = 0; l < links; ++l) {
        SendPlan plan;
        plan.conn = servers[static_cast<size_t>(l)];
        plan.sender = l;
        plan.templates = {messages[static_cast<size_t>(l)]};
        plan.window = window;
        plan.burst = std::min<size_t>(window, 32);
        senders.push_back(std::make_unique<Sender>(std::move(plan), run));
    }
    // After the warm-up, completions, deliveries, CPU and time are read at both ends of a window
    // of opt.seconds, and the rates come from those differences.
    std::this_thread::sleep_for(warm_up(bench.opt));
    const double cpu0 = cpu_seconds(bench.kernel.pid());
    const double own0 = cpu_seconds(::getpid());
    const uint64_t c0 = run.completed_total();
    const uint64_t d0 = bench.collector.delivered();
    const int64_t t0 = now_ns();
    run.recording = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(bench.opt.seconds));
    run.recording = false;
    const uint64_t c1 = run.completed_total();
    const uint64_t d1 = bench.collector.delivered();
    const int64_t t1 = now_ns();
    const double cpu1 = cpu_seconds(bench.kernel.pid());
    const double own1 = cpu_seconds(::getpid());
    uint64_t sent = 0;
    // The senders are stopped, then the run gets up to 5 s to complete every message sent, and the
    // delivery count gets 200 ms of quiet, at most 2 s.
    for (auto& s : senders) {
        s->stop();
        sent += s->sent();
    }
    wait_for([&] { return run.completed_total() >= sent; }, std::chrono::seconds(5));
    wait_quiet([&] { return bench.collector.delivered(); }, std::chrono::milliseconds(200),
               std::chrono::seconds(2));
    bench.collector.set_run(nullptr);
    // This total runs from before the warm-up to the end of the tail, so the missing figure covers
    // every message sent, while the rate uses only the measured window.
    const uint64_t deliveries = bench.collector.delivered() - d_start;
    std::vector<int64_t> done = bench.collector.take_completions();
    std::vector<int64_t> each = bench.collector.take_deliveries();
    const double span = static_cast<double>(t1 - t0) / 1e9;

    FanOutFigures f;
    f.deliveries = static_cast<double>(d1 - d0) / span;
    const auto direct = bench.direct_rate.find(links);
    // The ratio shows "-" when no direct rate exists for this number of links.
    char ratio[16] = "-";
    if (direct != bench.direct_rate.end() && direct->second > 0)
        std::snprintf(ratio, sizeof(ratio), "%.2f", f.deliveries / direct->second);
    char cores[32];
    std::snprintf(cores, sizeof(cores), "%.2f / %.2f", (cpu1 - cpu0) / span, (own1 - own0) / span);
    // Missing deliveries are sent times (size - 1), less those counted and clamped at 0: 1000
    // messages to groups of 10 expect 9000.
    std::printf(
        "  %-5d %-9s %-6s %-9s %-12s %-7s %-12s %-22s %-22s %s of %s\n", size,
        arrived ? millis(percentile(first_done, 0.5)).c_str() : "none",
        count(static_cast<double>(requests)).c_str(), count(static_cast<double>(c1 - c0) / span).c_str(),
        count(f.deliveries).c_str(), ratio, cores,
        (micros(percentile(done, 0.5)) + " / " + micros(percentile(done, 0.99))).c_str(),
        (micros(percentile(each, 0.5)) + " / " + micros(percentile(each, 0.99))).c_str(),
        count(static_cast<double>(sent * expected - std::min<uint64_t>(sent * expected, deliveries))).c_str(),
        count(static_cast<double>(sent * expected)).c_str());
    return f;
}

}  // namespace

// Group ids count up from 5000, one per link for each size, so every fan_out posts to groups not
// used before.
void phase_groups(Bench& bench) {
    std::printf(
        "\n[group fan-out] members are idle logged-in users; on each ztlogin connection one poster to a "
        "group of its own,\n  deliveries to the other members; vs direct: deliveries/s over direct "
        "relay msg/s on as many connections\n");
    uint32_t next_gid = 5000;
    // The lowest ratio of each number of connections, for the target line.
    std::map<int, double> lowest;
    for (const int links : bench.opt.links) {
        // Link counts above the logged-in ztlogin connections, and sizes below 2 or above the user
        // count, are skipped.
        if (links > static_cast<int>(bench.kernel_servers.size())) continue;
        std::printf("  %s\n", links_text(links).c_str());
        std::printf("  %-5s %-9s %-6s %-9s %-12s %-7s %-12s %-22s %-22s %s\n", "size", "first", "asked",
                    "msg/s", "deliveries/s", "/direct", "CPU k / gen", "last member p50/p99",
                    "each delivery p50/p99", "deliveries missing");
        for (const int size : bench.opt.groups) {
            if (size < 2 || static_cast<size_t>(size) > bench.kernel_users.size()) continue;
            const FanOutFigures f = fan_out(bench, size, links, next_gid);
            const auto direct = bench.direct_rate.find(links);
            // A size whose link count has no direct rate prints its row but adds nothing to the
            // target line.
            if (direct == bench.direct_rate.end() || direct->second <= 0) continue;
            const double ratio = f.deliveries / direct->second;
            const auto [it, fresh] = lowest.try_emplace(links, ratio);
            if (!fresh) it->second = std::min(it->second, ratio);
        }
    }
    std::printf(
        "  (first: the message to each uncached group, member request included; asked: member requests;\n"
        "   CPU: cores of the kernel and of the generator while measured)\n");
    // Over one connection the lowest ratio is only reported; over more, the target is met when it
    // is at least 1.0.
    for (const auto& [links, ratio] : lowest) {
        if (links == 1)
            std::printf(
                "  over 1 ztlogin connection: lowest deliveries/direct %.2f (reported, not targeted)\n",
                ratio);
        else
            std::printf("  target: group deliveries/s at least direct msg/s over %s: %s (lowest %.2f)\n",
                        links_text(links).c_str(), ratio >= 1.0 ? "met" : "not met", ratio);
    }
}

}  // namespace kb
