// A stop of ztlogin under posting load, by SIGTERM and by the supervisor's SIGUSR2: every message
// stored was answered to its poster, every answered message reached the kernel (relayed to the online
// recipient, pushed for the offline one), and the stop ends within its bound with exit code 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "held_locks.h"
#include "installation.h"
#include "kernel_user.h"
#include "posting_load.h"

namespace zt::test {
namespace {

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
        PostingLoad load(in.httpPort(), senders, online, offline);
        EXPECT_TRUE(in.waitFor([&] { return load.answeredCount() >= 10 * kPosters; }, 60));
        in.loginProcess().kill(sig);
        const auto status = in.loginProcess().wait(30);
        load.join();
        ASSERT_TRUE(status) << "ztlogin did not end: " << in.loginLogs();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << in.loginLogs();

        std::set<std::uint64_t> stored;
        for (const std::uint32_t s : senders) {
            for (const auto& row :
                 in.db()->execSqlSync("SELECT mid FROM zelt_msg_data_user WHERE send_uid = ?", s))
                stored.insert(row["mid"].as<std::uint64_t>());
        }
        EXPECT_EQ(stored, load.answeredMids()) << "signal " << sig;

        const auto toOnline = load.toOnline();
        EXPECT_EQ(relayedMids(recipient, toOnline.size(), 10s), toOnline) << "signal " << sig;

        const auto pushes = load.toOffline();
        in.push().waitForRequests(pushes.size(), 10);
        const auto pushed = pushedTexts(in.push());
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

// The client configuration reads its settings on threads of its own; one that waits on the database
// when the stop's bound is up does not hold the end of the process until the database answers.
TEST(LoginStop, ASettingsReadWaitingOnTheDatabaseDoesNotHoldTheEndPastTheBound) {
    constexpr double kStopTimeout = 1;
    Installation::Options options;
    options.private_database = true;  // its settings table is locked whole
    options.login_settings = "stop_timeout=1";
    Installation in(options);
    if (!in.requireReady()) return;
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);
    HeldLocks locks(*settings, in.databaseName());
    locks.lockTable("zelt_config");
    auto config = std::async(std::launch::async, [port = in.httpPort()] {
        return httpRequest(port, "POST", "/api/v12/test", R"({"action": 1})", "application/json");
    });
    ASSERT_TRUE(in.waitFor([&] { return locks.running("SELECT value_").has_value(); }, 20))
        << locks.describe();

    const auto began = std::chrono::steady_clock::now();
    in.loginProcess().kill(SIGTERM);
    const auto status = in.loginProcess().wait(120);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    locks.release();
    config.wait();
    ASSERT_TRUE(status) << in.loginLogs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << in.loginLogs();
    std::cout << "stop with a settings read waiting on the database: " << took << " s\n";
    EXPECT_LT(took, kStopTimeout + 5) << in.loginLogs();
}

// Keep-alive clients whose requests are in flight when the stop comes (held there by a lock on the
// messages table): each answer tells its client to close, and the connection then closes. A client
// that sent on after an answer without it would find the connection closed with nothing said.
TEST(LoginStop, TheLastAnswerOfAKeptAliveConnectionInAStopTellsTheClientToClose) {
    constexpr std::size_t kClients = 6;
    Installation::Options options;
    options.private_database = true;  // its messages table is locked whole
    options.db_threads = static_cast<int>(kClients) + 2;
    Installation in(options);
    if (!in.requireReady()) return;
    const auto settings = dbSettings();
    ASSERT_TRUE(settings);

    std::vector<std::unique_ptr<HttpConnection>> clients;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<std::string> contents;
    // From one sender to one recipient each: the held message's post numbers come from the cache the
    // first one filled, so that it goes straight to its insert.
    const auto message = [](std::uint32_t from, std::uint32_t to, const std::string& content) {
        Json::Value m;
        m["action"] = 7;
        m["client_mid"] = 1;
        m["socket_id"] = 0;
        m["send_uid"] = from;
        m["recv_uid"] = to;
        m["content"] = content;
        return requestText("POST", "/api/v12/kernel/data", {{"Content-Type", "application/json"}},
                           Json::writeString(Json::StreamWriterBuilder(), m), true);
    };
    for (std::size_t i = 0; i < kClients; ++i) {
        const std::uint32_t from = Installation::freshUid(), to = Installation::freshUid();
        pairs.emplace_back(from, to);
        clients.push_back(std::make_unique<HttpConnection>(in.httpPort()));
        HttpConnection& c = *clients.back();
        // A first message answered as usual: the connection is kept alive.
        c.send(message(from, to, "before the stop " + std::to_string(from)));
        HttpAnswer first;
        ASSERT_TRUE(c.read(first));
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_EQ(first.header("connection"), "") << "kept alive";
        contents.push_back("held in the stop " + std::to_string(from));
    }

    HeldLocks locks(*settings, in.databaseName());
    locks.lockTable("zelt_msg_data_user");
    for (std::size_t i = 0; i < kClients; ++i)
        clients[i]->send(message(pairs[i].first, pairs[i].second, contents[i]));
    ASSERT_TRUE(
        in.waitFor([&] { return locks.runningCount("INSERT INTO zelt_msg_data_user") == kClients; }, 20))
        << locks.describe();

    in.loginProcess().kill(SIGTERM);
    ASSERT_TRUE(in.waitFor([&] { return !HttpConnection(in.httpPort()).connected(); }, 20))
        << "the stop began: new connections are refused";
    locks.release();
    for (std::size_t i = 0; i < kClients; ++i) {
        SCOPED_TRACE(contents[i]);
        HttpAnswer held;
        ASSERT_TRUE(clients[i]->read(held, std::chrono::seconds(30))) << in.loginLogs();
        EXPECT_EQ(held.status, 200) << held.body;
        EXPECT_NE(held.json["server_mid"].asUInt64(), 0u) << held.body;
        EXPECT_EQ(held.header("connection"), "close") << "the client is told not to send on";
        EXPECT_TRUE(clients[i]->closedByPeer(std::chrono::seconds(10)));
    }
    const auto status = in.loginProcess().wait(30);
    ASSERT_TRUE(status) << in.loginLogs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << in.loginLogs();
}

}  // namespace
}  // namespace zt::test
