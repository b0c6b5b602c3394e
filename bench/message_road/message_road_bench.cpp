// Messages posted over HTTP until delivered at a connected recipient: throughput and post-to-delivery
// latency, against the raw rate of the same inserts straight into MariaDB over as many connections.
// Needs the private database settings in the environment (scripts/bench-message-road).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "db_config.h"
#include "http_client.h"
#include "installation.h"
#include "kernel_user.h"
#include "test_env.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;

using zt::bench::envInt;
using zt::bench::percentile;

// The rate of the message and sent-status inserts of `count` messages over `connections` connections.
double referenceRate(int connections, int count) {
    std::vector<web::orm::DbClientPtr> clients;
    const auto settings = zt::test::dbSettings();
    for (int i = 0; i < connections; ++i)
        clients.push_back(web::orm::DbClient::newMysqlClient(
            zt::test::dbConfig(*settings, "reference" + std::to_string(i), "zeltra_office", 1, 30)));
    std::atomic<int> next{0};
    const std::uint32_t sender = zt::test::Installation::freshUid(),
                        recipient = zt::test::Installation::freshUid();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            for (int k = next++; k < count; k = next++) {
                const auto r = clients[i]->execSqlSync(
                    "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, "
                    "send_time, "
                    "ref_mid) VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)",
                    sender, recipient, static_cast<std::uint32_t>(k + 1), static_cast<std::uint32_t>(k + 1),
                    std::string("benchmark message body"), static_cast<std::uint32_t>(std::time(nullptr)),
                    std::uint64_t{0});
                clients[i]->execSqlSync(
                    "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, ?)",
                    static_cast<std::uint64_t>(r.insertId()), sender, recipient, std::uint32_t{2});
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return count / seconds;
}

}  // namespace

int main() {
    const int dbConnections = envInt("ROAD_DB_CONNECTIONS", 8);
    const int posters = envInt("ROAD_HTTP_CONNECTIONS", 256);
    const int count = envInt("ROAD_MESSAGES", 12000);
    if (!zt::test::dbSettings()) {
        std::fprintf(stderr, "no private database: run scripts/bench-message-road\n");
        return 2;
    }
    zt::test::Installation in(0, dbConnections);
    if (!in.ready()) {
        std::fprintf(stderr, "installation did not come up: %s\n%s\n", in.problem().c_str(),
                     in.logs().c_str());
        return 1;
    }

    // One connected recipient per poster, each with a reader that stamps arrivals by client mid.
    std::vector<std::unique_ptr<zt::test::KernelUser>> recipients;
    std::vector<std::uint32_t> senders;
    for (int i = 0; i < posters; ++i) {
        recipients.push_back(
            std::make_unique<zt::test::KernelUser>(in.kernelPort(), zt::test::Installation::freshUid()));
        senders.push_back(zt::test::Installation::freshUid());
    }
    std::vector<Clock::time_point> posted(static_cast<std::size_t>(count));
    std::vector<Clock::time_point> delivered(static_cast<std::size_t>(count));
    std::atomic<int> deliveredCount{0};
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < posters; ++i) {
        readers.emplace_back([&, i] {
            auto& user = *recipients[static_cast<std::size_t>(i)];
            while (!done.load()) {
                const auto f = user.readCommand(zt::test::cmd::data, std::chrono::milliseconds(200));
                if (!f) continue;
                const auto mid = zt::test::readDelivered(*f).client_mid;
                if (mid < static_cast<std::uint32_t>(count)) {
                    delivered[mid] = Clock::now();
                    ++deliveredCount;
                }
            }
        });
    }

    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < posters; ++i) {
        threads.emplace_back([&, i] {
            zt::test::HttpConnection poster(in.httpPort());
            for (int k = next++; k < count; k = next++) {
                const std::string body =
                    "{\"client_mid\":" + std::to_string(k) +
                    ",\"send_uid\":" + std::to_string(senders[static_cast<std::size_t>(i)]) +
                    ",\"recv_uid\":" + std::to_string(recipients[static_cast<std::size_t>(i)]->uid()) +
                    ",\"content\":\"benchmark message body\"}";
                posted[static_cast<std::size_t>(k)] = Clock::now();
                const auto answer = poster.request("POST", "/api/v12/kernel/data", body, "application/json");
                if (!answer || answer->status != 200) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    zt::test::waitUntil([&] { return deliveredCount.load() >= count - failed.load(); }, 30,
                        std::chrono::milliseconds(10));
    const auto end = Clock::now();
    done = true;
    for (auto& t : readers) t.join();

    std::vector<double> latencies;
    for (int k = 0; k < count; ++k) {
        if (delivered[static_cast<std::size_t>(k)] != Clock::time_point{})
            latencies.push_back(
                std::chrono::duration<double, std::milli>(delivered[static_cast<std::size_t>(k)] -
                                                          posted[static_cast<std::size_t>(k)])
                    .count());
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double roadRate = static_cast<double>(latencies.size()) / seconds;
    const double reference = referenceRate(dbConnections, count);

    std::printf("message road: %d messages, %d HTTP connections, %d database connections\n", count, posters,
                dbConnections);
    std::printf("  delivered        %zu (failed posts %d)\n", latencies.size(), failed.load());
    std::printf("  posted->delivered %.0f messages/s\n", roadRate);
    std::printf("  latency p50      %.2f ms\n", percentile(latencies, 0.50));
    std::printf("  latency p99      %.2f ms\n", percentile(latencies, 0.99));
    std::printf("  raw inserts      %.0f messages/s (message and sent-status rows)\n", reference);
    std::printf("  ratio            %.1f %%\n", 100.0 * roadRate / reference);
    return latencies.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
