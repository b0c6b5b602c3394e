// Messages posted over HTTP until delivered at a connected recipient: throughput and post-to-delivery
// latency, against the raw rate of the same inserts straight into MariaDB over as many connections.
// Needs the private database settings in the environment (scripts/bench-message-road).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "road_env.h"
#include "road_wire.h"
#include "test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// One keep-alive HTTP connection that posts and waits for each answer.
class Poster {
  public:
    explicit Poster(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd_ = -1;
        const int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    ~Poster() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool post(const std::string& body) {
        const std::string request =
            "POST /api/v12/kernel/data HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto cl = buffer_.find("Content-Length: ");
                const std::size_t length =
                    cl < end ? std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10) : 0;
                if (buffer_.size() >= end + 4 + length) {
                    const bool ok = buffer_.compare(9, 3, "200") == 0;
                    buffer_.erase(0, end + 4 + length);
                    return ok;
                }
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string buffer_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The rate of the message and sent-status inserts of `count` messages over `connections` connections.
double referenceRate(int connections, int count) {
    std::vector<web::orm::DbClientPtr> clients;
    const auto settings = zt::test::dbSettings();
    for (int i = 0; i < connections; ++i) {
        web::orm::DbConfig c;
        c.name = "reference" + std::to_string(i);
        c.host = settings->host;
        c.port = settings->port;
        c.dbname = "zeltra_office";
        c.user = settings->user;
        c.passwd = settings->password;
        c.characterSet = "utf8mb4";
        c.connectionNumber = 1;
        c.timeout = 30;
        clients.push_back(web::orm::DbClient::newMysqlClient(c));
    }
    std::atomic<int> next{0};
    const std::uint32_t sender = road::Installation::freshUid(), recipient = road::Installation::freshUid();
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
    road::Installation in(0, dbConnections);
    if (!in.ready()) {
        std::fprintf(stderr, "installation did not come up: %s\n%s\n", in.problem().c_str(),
                     in.logs().c_str());
        return 1;
    }

    // One connected recipient per poster, each with a reader that stamps arrivals by client mid.
    std::vector<std::unique_ptr<road::KernelUser>> recipients;
    std::vector<std::uint32_t> senders;
    for (int i = 0; i < posters; ++i) {
        recipients.push_back(
            std::make_unique<road::KernelUser>(in.kernelPort(), road::Installation::freshUid()));
        senders.push_back(road::Installation::freshUid());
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
                const auto f = user.readCommand(road::cmd::data, std::chrono::milliseconds(200));
                if (!f) continue;
                const auto mid = road::readDelivered(*f).client_mid;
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
            Poster poster(in.httpPort());
            for (int k = next++; k < count; k = next++) {
                const std::string body =
                    "{\"client_mid\":" + std::to_string(k) +
                    ",\"send_uid\":" + std::to_string(senders[static_cast<std::size_t>(i)]) +
                    ",\"recv_uid\":" + std::to_string(recipients[static_cast<std::size_t>(i)]->uid()) +
                    ",\"content\":\"benchmark message body\"}";
                posted[static_cast<std::size_t>(k)] = Clock::now();
                if (!poster.post(body)) ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    const auto waitUntil = Clock::now() + std::chrono::seconds(30);
    while (deliveredCount.load() < count - failed.load() && Clock::now() < waitUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
