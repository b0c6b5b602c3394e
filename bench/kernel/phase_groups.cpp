// Group fan-out: the first message to a group the kernel has not cached (it asks a ztlogin
// connection for the members and delivers when the answer comes), then a stream of messages to
// the cached group.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "sender.h"
#include "stats.h"

namespace kb {

namespace {

constexpr uint32_t kFirstGid = 5000;

void fan_out(Bench& bench, int size) {
    std::vector<uint32_t> members;
    for (int i = 0; i < size; ++i) members.push_back(bench.kernel_users[static_cast<size_t>(i)]->uid);
    const uint32_t gid = kFirstGid + static_cast<uint32_t>(size);
    bench.collector.set_group(gid, members);
    const Conn& poster = *bench.kernel_users[0];
    const Bytes message = data_server(poster.uid, 0, gid, poster.conn_id, 64);
    const auto expected = static_cast<uint32_t>(size - 1);
    Conn& link = *bench.kernel_servers[0];

    // The first message waits for the member list.
    const uint64_t requests_before = bench.collector.member_requests;
    MessageRun& first = bench.new_run(1, expected, 1);
    first.recording = true;
    bench.collector.set_run(&first);
    Bytes one = message;
    put_u64(one.data() + at::sent_server_mid, MessageRun::mid(0, 0));
    put_u64(one.data() + at::sent_send_time, static_cast<uint64_t>(now_ns()));
    link.send(one);
    const bool arrived = wait_for([&] { return first.completed_total() == 1; }, std::chrono::seconds(5));
    first.recording = false;
    std::vector<int64_t> first_done = bench.collector.take_completions();
    bench.collector.take_deliveries();
    const uint64_t requests = bench.collector.member_requests - requests_before;

    // Then as many as a window of messages in flight allows.
    const size_t window = std::max<size_t>(2, 4000 / static_cast<size_t>(size));
    MessageRun& run = bench.new_run(1, expected, 1u << 20);
    bench.collector.set_run(&run);
    SendPlan plan;
    plan.conn = &link;
    plan.templates = {message};
    plan.window = window;
    plan.burst = std::min<size_t>(window, 32);
    const uint64_t d_start = bench.collector.delivered();
    auto sender = std::make_unique<Sender>(std::move(plan), run);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t c0 = run.completed_total();
    const uint64_t d0 = bench.collector.delivered();
    const int64_t t0 = now_ns();
    run.recording = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(bench.opt.seconds));
    run.recording = false;
    const uint64_t c1 = run.completed_total();
    const uint64_t d1 = bench.collector.delivered();
    const int64_t t1 = now_ns();
    sender->stop();
    const uint64_t sent = sender->sent();
    wait_for([&] { return run.completed_total() >= sent; }, std::chrono::seconds(5));
    wait_quiet([&] { return bench.collector.delivered(); }, std::chrono::milliseconds(200),
               std::chrono::seconds(2));
    bench.collector.set_run(nullptr);
    const uint64_t deliveries = bench.collector.delivered() - d_start;
    std::vector<int64_t> done = bench.collector.take_completions();
    std::vector<int64_t> each = bench.collector.take_deliveries();
    const double span = static_cast<double>(t1 - t0) / 1e9;

    std::printf(
        "  %-5d %-9s %-6s %-10s %-12s %-22s %-22s %s of %s\n", size,
        arrived ? millis(percentile(first_done, 0.5)).c_str() : "none",
        count(static_cast<double>(requests)).c_str(), count(static_cast<double>(c1 - c0) / span).c_str(),
        count(static_cast<double>(d1 - d0) / span).c_str(),
        (micros(percentile(done, 0.5)) + " / " + micros(percentile(done, 0.99))).c_str(),
        (micros(percentile(each, 0.5)) + " / " + micros(percentile(each, 0.99))).c_str(),
        count(static_cast<double>(sent * expected - std::min<uint64_t>(sent * expected, deliveries))).c_str(),
        count(static_cast<double>(sent * expected)).c_str());
}

}  // namespace

void phase_groups(Bench& bench) {
    std::printf(
        "\n[group fan-out] members are idle logged-in users; one poster, deliveries to the other members\n");
    std::printf("  %-5s %-9s %-6s %-10s %-12s %-22s %-22s %s\n", "size", "first", "asked", "msg/s",
                "deliveries/s", "last member p50/p99", "each delivery p50/p99", "deliveries missing");
    for (const int size : bench.opt.groups) {
        if (size < 2 || static_cast<size_t>(size) > bench.kernel_users.size()) continue;
        fan_out(bench, size);
    }
    std::printf(
        "  (first: the message to the uncached group, member request included; asked: member requests)\n");
}

}  // namespace kb
