// Messages posted over HTTP until delivered at a connected recipient, which reports the delivery as
// a client does: throughput and post-to-delivery latency, against a reference that runs the same
// statements per message straight on MariaDB, over as many connections and as many chains as there
// are posters. Needs the private database settings in the environment (scripts/bench-message-road).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// What one posted direct message makes ztlogin run once the sender's and recipient's post numbers
// are cached: the message row, the sent-status row, and the update of the recipient's delivery
// report (the text the direct-message store builds for the delivered bit and one mid).
constexpr const char* kMessageInsert =
    "INSERT INTO zelt_msg_data_user (send_uid, recv_uid, send_post, recv_post, content, send_time, "
    "ref_mid) VALUES (?, ?, ?, ?, ?, FROM_UNIXTIME(?), ?)";
constexpr const char* kSentStatusInsert =
    "INSERT INTO zelt_msg_status_user (mid, send_uid, recv_uid, status) VALUES (?, ?, ?, ?)";
constexpr const char* kDeliveredUpdate =
    "UPDATE zelt_msg_status_user SET delivered_time = IF((status & 4) = 0, CURRENT_TIMESTAMP, "
    "delivered_time), status = status | ? WHERE send_uid = ? AND recv_uid = ? AND mid IN (?) AND "
    "(status & ?) != ?";
constexpr std::uint32_t kSent = 2, kDelivered = 4;
const std::string kBody = "benchmark message body";

// The reference: `chains` senders at once, each running its messages' statements one after the
// other, on one client of `connections` connections, as ztlogin's posters do.
class Reference {
  public:
    Reference(int connections, int chains, int count)
        : client_(web::orm::DbClient::newMysqlClient(
              zt::test::dbConfig(*zt::test::dbSettings(), "reference", "zeltra_office",
                                 static_cast<std::size_t>(connections), 30))),
          chains_(chains),
          count_(count) {}

    double rate() {
        const auto start = Clock::now();
        for (int i = 0; i < chains_; ++i) {
            const std::uint32_t sender = zt::test::Installation::freshUid();
            const std::uint32_t recipient = zt::test::Installation::freshUid();
            nextMessage(sender, recipient, 1);
        }
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return ended_ == chains_; });
        return count_ / std::chrono::duration<double>(Clock::now() - start).count();
    }

    int failures() const { return failures_.load(); }

  private:
    void nextMessage(std::uint32_t sender, std::uint32_t recipient, std::uint32_t post) {
        if (next_++ >= count_) {
            const std::lock_guard lock(mutex_);
            ++ended_;
            finished_.notify_one();
            return;
        }
        // A failed statement is counted and the chain goes on with its next message.
        const auto failed = [=, this](const web::orm::DbException&) {
            ++failures_;
            nextMessage(sender, recipient, post + 1);
        };
        const auto delivered = [=, this](std::uint64_t mid) {
            client_->execSqlAsync(
                kDeliveredUpdate,
                [=, this](const web::orm::Result&) { nextMessage(sender, recipient, post + 1); }, failed,
                kDelivered, sender, recipient, mid, kDelivered, kDelivered);
        };
        const auto sent = [=, this](const web::orm::Result& r) {
            const auto mid = static_cast<std::uint64_t>(r.insertId());
            client_->execSqlAsync(
                kSentStatusInsert, [=](const web::orm::Result&) { delivered(mid); }, failed, mid, sender,
                recipient, kSent);
        };
        client_->execSqlAsync(kMessageInsert, sent, failed, sender, recipient, post, post, kBody,
                              static_cast<std::uint32_t>(std::time(nullptr)), std::uint64_t{0});
    }

    web::orm::DbClientPtr client_;
    const int chains_;
    const int count_;
    std::atomic<int> next_{0};
    std::atomic<int> failures_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    int ended_ = 0;
};

// Rows of the run's senders whose delivered bit is set: every delivery report has been stored.
int reportedRows(const web::orm::DbClientPtr& db, std::uint32_t low, std::uint32_t high) {
    const auto r = db->execSqlSync(
        "SELECT COUNT(*) AS n FROM zelt_msg_status_user WHERE send_uid BETWEEN ? AND ? AND (status & ?) != 0",
        low, high, kDelivered);
    return r.empty() ? 0 : r[0]["n"].as<int>();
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

    // One connected recipient per poster; its reader stamps arrivals by client mid and reports
    // each delivery back to the kernel, as a client does.
    std::vector<std::unique_ptr<zt::test::KernelUser>> recipients;
    std::vector<std::uint32_t> senders;
    for (int i = 0; i < posters; ++i) {
        recipients.push_back(
            std::make_unique<zt::test::KernelUser>(in.kernelPort(), zt::test::Installation::freshUid()));
        senders.push_back(zt::test::Installation::freshUid());
    }
    const auto [lowSender, highSender] = std::minmax_element(senders.begin(), senders.end());
    // Client mids from `count` on belong to the warm-up round.
    const int total = count + posters;
    std::vector<Clock::time_point> posted(static_cast<std::size_t>(total));
    std::vector<Clock::time_point> delivered(static_cast<std::size_t>(total));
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
                const auto d = zt::test::readDelivered(*f);
                if (d.client_mid < static_cast<std::uint32_t>(total)) {
                    delivered[d.client_mid] = Clock::now();
                    ++deliveredCount;
                }
                user.send(zt::test::statusReport(0, 0, user.uid(), kDelivered, {{d.server_mid, d.send_uid}}));
            }
        });
    }

    const auto post = [&](zt::test::HttpConnection& poster, int i, int k) {
        const std::string body =
            "{\"client_mid\":" + std::to_string(k) +
            ",\"send_uid\":" + std::to_string(senders[static_cast<std::size_t>(i)]) +
            ",\"recv_uid\":" + std::to_string(recipients[static_cast<std::size_t>(i)]->uid()) +
            ",\"content\":\"" + kBody + "\"}";
        posted[static_cast<std::size_t>(k)] = Clock::now();
        const auto answer = poster.request("POST", "/api/v12/kernel/data", body, "application/json");
        if (!answer || answer->status != 200) ++failed;
    };
    // Every message delivered and every delivery report stored, of `rows` rows so far.
    const auto settled = [&](int messages, int rows) {
        return zt::test::waitUntil(
            [&] {
                return deliveredCount.load() >= messages - failed.load() &&
                       reportedRows(in.db(), *lowSender, *highSender) >= rows - failed.load();
            },
            60, std::chrono::milliseconds(5));
    };

    // The warm-up round fills the post-number cache (one blocking read per user on ztlogin's main
    // loop) and opens every connection; the timed run measures messages of known users.
    std::vector<std::unique_ptr<zt::test::HttpConnection>> connections;
    for (int i = 0; i < posters; ++i)
        connections.push_back(std::make_unique<zt::test::HttpConnection>(in.httpPort()));
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < posters; ++i)
            threads.emplace_back([&, i] { post(*connections[i], i, count + i); });
        for (auto& t : threads) t.join();
        settled(posters, posters);
    }
    deliveredCount = 0;
    const int warmFailures = failed.exchange(0);

    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < posters; ++i) {
        threads.emplace_back([&, i] {
            for (int k = next++; k < count; k = next++) post(*connections[i], i, k);
        });
    }
    for (auto& t : threads) t.join();
    zt::test::waitUntil([&] { return deliveredCount.load() >= count - failed.load(); }, 30,
                        std::chrono::milliseconds(2));
    const auto lastDelivery = Clock::now();
    const bool allReported = settled(count, count + posters - warmFailures);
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
    const double deliveredRate =
        static_cast<double>(latencies.size()) / std::chrono::duration<double>(lastDelivery - start).count();
    const double roadRate =
        static_cast<double>(latencies.size()) / std::chrono::duration<double>(end - start).count();
    Reference reference(dbConnections, posters, count);
    const double referenceRate = reference.rate();

    std::printf("message road: %d messages, %d HTTP connections, %d database connections\n", count, posters,
                dbConnections);
    std::printf("  delivered        %zu (failed posts %d, warm-up %d)%s\n", latencies.size(), failed.load(),
                warmFailures, allReported ? "" : ", delivery reports missing");
    std::printf("  posted->delivered %.0f messages/s\n", deliveredRate);
    std::printf("  with reports     %.0f messages/s (until every delivery report is stored)\n", roadRate);
    std::printf("  latency p50      %.2f ms\n", percentile(latencies, 0.50));
    std::printf("  latency p99      %.2f ms\n", percentile(latencies, 0.99));
    std::printf("  latency max      %.2f ms\n", percentile(latencies, 1.0));
    std::printf("  reference        %.0f messages/s (message row, sent status, delivered update)%s\n",
                referenceRate, reference.failures() != 0 ? ", with failures" : "");
    std::printf("  ratio            %.1f %%\n", 100.0 * roadRate / referenceRate);
    return latencies.size() == static_cast<std::size_t>(count) && allReported ? 0 : 1;
}
