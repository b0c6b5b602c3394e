// A stop of ztlogin under posting load, by SIGTERM and by the supervisor's SIGUSR2: every message
// stored was answered to its poster, every answered message reached the kernel (relayed to the online
// recipient, pushed for the offline one), and the stop ends within its bound with exit code 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "installation.h"
#include "kernel_user.h"

namespace zt::test {
namespace {

struct Answered {
    std::uint64_t mid = 0;
    std::uint32_t recv_uid = 0;
    std::string pushtext;
};

TEST(LoginStop, UnderPostingLoadEveryStoredMessageIsAnsweredAndReachesTheKernel) {
    for (const int sig : {SIGTERM, SIGUSR2}) {
        Installation in;
        if (!in.requireReady()) return;
        const std::uint32_t online = Installation::freshUid(), offline = Installation::freshUid();
        KernelUser recipient(in.kernelPort(), online);
        ASSERT_NE(recipient.socketId(), 0u);

        constexpr int kPosters = 8;
        std::vector<std::uint32_t> senders;
        for (int i = 0; i < kPosters; ++i) senders.push_back(Installation::freshUid());
        std::mutex mutex;
        std::vector<Answered> answered;
        std::atomic<int> count{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; ++p) {
            posters.emplace_back([&, p] {
                HttpConnection conn(in.httpPort());
                for (int i = 0;; ++i) {
                    Json::Value m;
                    m["action"] = 7;
                    m["client_mid"] = i;
                    m["socket_id"] = 0;
                    m["send_uid"] = senders[p];
                    m["recv_uid"] = i % 2 == 0 ? online : offline;
                    m["pushtext"] = "p" + std::to_string(senders[p]) + "-" + std::to_string(i);
                    m["content"] = "during the stop " + std::to_string(i);
                    const auto answer =
                        conn.request("POST", "/api/v12/kernel/data",
                                     Json::writeString(Json::StreamWriterBuilder(), m), "application/json");
                    // Closed, or read after the stop began: nothing more from this poster.
                    if (!answer || answer->status != 200) return;
                    const std::uint64_t mid = answer->json["server_mid"].asUInt64();
                    if (mid == 0) continue;
                    const std::lock_guard lock(mutex);
                    answered.push_back({mid, m["recv_uid"].asUInt(), m["pushtext"].asString()});
                    ++count;
                }
            });
        }
        EXPECT_TRUE(in.waitFor([&] { return count >= 10 * kPosters; }, 60));
        in.loginProcess().kill(sig);
        const auto status = in.loginProcess().wait(30);
        for (auto& t : posters) t.join();
        ASSERT_TRUE(status) << "ztlogin did not end: " << in.loginLogs();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << in.loginLogs();

        std::set<std::uint64_t> answeredMids, toOnline;
        std::map<std::string, std::uint64_t> pushes;
        for (const auto& a : answered) {
            answeredMids.insert(a.mid);
            if (a.recv_uid == online)
                toOnline.insert(a.mid);
            else
                pushes.emplace(a.pushtext, a.mid);
        }
        std::set<std::uint64_t> stored;
        for (const std::uint32_t s : senders) {
            for (const auto& row :
                 in.db()->execSqlSync("SELECT mid FROM zelt_msg_data_user WHERE send_uid = ?", s))
                stored.insert(row["mid"].as<std::uint64_t>());
        }
        EXPECT_EQ(stored, answeredMids) << "signal " << sig;

        std::set<std::uint64_t> relayed;
        while (relayed.size() < toOnline.size()) {
            const auto f = recipient.readCommand(cmd::data, 10s);
            if (!f) break;
            relayed.insert(readDelivered(*f).server_mid);
        }
        EXPECT_EQ(relayed, toOnline) << "signal " << sig;

        in.push().waitForRequests(pushes.size(), 10);
        std::set<std::string> pushed;
        for (const auto& r : in.push().requests()) {
            Json::Value body;
            std::istringstream text(r.body);
            if (Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr))
                pushed.insert(body["push_text"].asString());
        }
        for (const auto& [text, mid] : pushes) EXPECT_TRUE(pushed.count(text)) << "no push for " << mid;
    }
}

// A stop whose kernel is gone does not wait out its bound for it: what the link holds is lost either
// way, and the stop ends as soon as the requests it has read are answered.
TEST(LoginStop, WithTheKernelGoneEndsWithoutWaitingOutItsBound) {
    constexpr double kStopTimeout = 20;
    Installation::Options options;
    options.login_settings = "stop_timeout=" + std::to_string(static_cast<int>(kStopTimeout));
    Installation in(options);
    if (!in.requireReady()) return;
    in.stopKernel();
    Json::Value m;
    m["action"] = 7;
    m["client_mid"] = 1;
    m["socket_id"] = 0;
    m["send_uid"] = Installation::freshUid();
    m["recv_uid"] = Installation::freshUid();
    m["content"] = "for a kernel that is gone";
    const auto answer = in.postMessage(m);
    ASSERT_TRUE(answer && answer->status == 200);
    EXPECT_NE(answer->json["server_mid"].asUInt64(), 0u) << "stored, its frame waiting for the kernel";

    const auto began = std::chrono::steady_clock::now();
    in.loginProcess().kill(SIGUSR2);
    const auto status = in.loginProcess().wait(kStopTimeout + 10);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(status) << in.loginLogs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << in.loginLogs();
    std::cout << "stop with the kernel gone: " << took << " s\n";
    EXPECT_LT(took, kStopTimeout / 2) << in.loginLogs();
}

}  // namespace
}  // namespace zt::test
