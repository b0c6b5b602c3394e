// What clients that pipeline requests to the forwarded paths make the real ztlogin hold, over real
// sockets with the push double behind it: its memory is sampled while connections pipeline large
// POSTs that the push service takes and answers late, and while connections pipeline requests whose
// large answers they never read. The figures are the benchmark's (scripts/bench-forward); these only hold
// them under a generous bound, far below what the pipelines would make an unbounded server hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "http_client.h"
#include "login_install.h"
#include "push_double.h"
#include "test_env.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using zt::test::HttpAnswer;
using zt::test::HttpConnection;
using zt::test::PeakResident;

// Growth of ztlogin's memory that a bounded server stays well under; each load below would make an
// unbounded one hold more than this in request bodies or in answers alone.
constexpr std::size_t kGrowthLimitKiB = 96 * 1024;

// A running ztlogin whose memory is sampled. Under AddressSanitizer its quarantine of freed blocks is
// kept small, so that what ztlogin has freed does not count as held.
class MeasuredLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto db = zt::test::requireDb();
        if (!db) return;
        push_ = std::make_unique<zt::test::PushDouble>();
        push_->setKeepBodies(false);
        install_.writeStandardConfig(db->host, db->port, db->user, push_->port());
        const char* asan = std::getenv("ASAN_OPTIONS");
        install_.start(
            {}, 0,
            {{"ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=8"}});
        ASSERT_TRUE(install_.waitUntilListening(60)) << install_.out() << install_.err();
        // The first forward sets up what every later one shares.
        const auto warm = zt::test::httpPost(install_.httpPort(), "/api/v12/warm", "{}");
        ASSERT_TRUE(warm);
        ASSERT_EQ(warm->status, 200);
    }
    void TearDown() override {
        if (push_) {
            EXPECT_EQ(install_.stop(), 0) << install_.err();
        }
    }

    // Waits until ztlogin forwards nothing more and the push double has answered all it got.
    bool waitForwardingSettled(double seconds) {
        return zt::test::waitUntil(
            [&] {
                const std::size_t seen = push_->requestCount();
                std::this_thread::sleep_for(1s);
                return push_->unanswered() == 0 && push_->requestCount() == seen;
            },
            seconds, 100ms);
    }

    zt::test::LoginInstall install_;
    std::unique_ptr<zt::test::PushDouble> push_;
};

std::string postText(const std::string& path, const std::string& body) {
    return zt::test::requestText("POST", path, {{"Content-Type", "application/octet-stream"}}, body, true);
}

// Each connection pipelines its large POSTs at once and reads the answers as they come, while the push
// service takes each body late and answers it late: every one is answered, in order, while ztlogin
// takes only a few of them at a time, each holding a connection to the push service and its body.
TEST_F(MeasuredLogin, PipelinedLargePostsToASlowPushServiceKeepMemoryBounded) {
    push_->setReadDelay(250ms);
    push_->setDelay(100ms);
    push_->setReply(200, "late");
    constexpr int kConnections = 6;
    constexpr int kPipeline = 12;
    const std::string request = postText("/api/v12/late", std::string(2 * 1024 * 1024, 'b'));
    const pid_t pid = install_.pid();
    const std::size_t before = zt::test::residentKiB(pid);

    std::vector<std::unique_ptr<HttpConnection>> conns;
    for (int c = 0; c < kConnections; ++c) {
        conns.push_back(std::make_unique<HttpConnection>(install_.httpPort()));
        ASSERT_TRUE(conns.back()->connected());
    }
    const std::size_t descriptors = zt::test::openDescriptors(pid);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> mostDescriptors{descriptors};
    std::vector<int> answered(kConnections, 0);
    std::vector<std::thread> threads;
    {
        PeakResident peak(pid);
        std::thread sampler([&] {
            while (!done) {
                mostDescriptors = std::max(mostDescriptors.load(), zt::test::openDescriptors(pid));
                std::this_thread::sleep_for(10ms);
            }
        });
        for (int c = 0; c < kConnections; ++c) {
            // Blocks while ztlogin holds its reading, so on a thread of its own beside the reader.
            threads.emplace_back([&, c] {
                for (int i = 0; i < kPipeline; ++i) conns[c]->send(request);
            });
            threads.emplace_back([&, c] {
                for (int i = 0; i < kPipeline; ++i) {
                    HttpAnswer a;
                    if (!conns[c]->read(a, 120s) || a.status != 200 || a.body != "late") return;
                    ++answered[c];
                }
            });
        }
        for (auto& t : threads) t.join();
        done = true;
        sampler.join();
        std::printf(
            "ztlogin memory grew by %zu KiB and its descriptors from %zu to at most %zu under %d connections "
            "of %d pipelined POSTs of 2 MiB\n",
            peak.peakKiB() - before, descriptors, mostDescriptors.load(), kConnections, kPipeline);
        EXPECT_LT(peak.peakKiB() - before, kGrowthLimitKiB);
        // A push-service connection for each request in progress, and room for the kernel link's tries.
        EXPECT_LE(mostDescriptors.load(), descriptors + 4 * kConnections);
    }
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(answered[c], kPipeline) << c;
    std::size_t late = 0;
    for (const auto& r : push_->requests()) {
        if (r.target != "/api/v12/late") continue;
        ++late;
        EXPECT_EQ(r.bodySize, 2u * 1024 * 1024);
    }
    EXPECT_EQ(late, static_cast<std::size_t>(kConnections * kPipeline));
}

// Connections that pipeline requests answered with 2 MiB each and never read: ztlogin stops taking
// their requests after a few, holds little for them, and serves others meanwhile.
TEST_F(MeasuredLogin, PipelinedRequestsWithLargeAnswersNeverReadAreHeldAtABound) {
    push_->setReply(200, std::string(2 * 1024 * 1024, 'a'));
    constexpr int kConnections = 2;
    constexpr int kPipeline = 32;
    std::string pipeline;
    for (int i = 0; i < kPipeline; ++i) pipeline += postText("/api/v12/large", "{}");
    const pid_t pid = install_.pid();
    const std::size_t before = zt::test::residentKiB(pid);
    const std::size_t forwardedBefore = push_->requestCount();

    std::vector<std::unique_ptr<HttpConnection>> conns;
    std::size_t grown = 0;
    {
        PeakResident peak(pid);
        for (int c = 0; c < kConnections; ++c) {
            // A small window, so that the answers wait in ztlogin rather than in the socket.
            conns.push_back(std::make_unique<HttpConnection>(install_.httpPort(), 16 * 1024, 16 * 1024, 0ms));
            ASSERT_TRUE(conns.back()->connected());
            conns.back()->send(pipeline);
        }
        ASSERT_TRUE(waitForwardingSettled(60));
        grown = peak.peakKiB() - before;
    }
    const std::size_t forwarded = push_->requestCount() - forwardedBefore;
    std::printf("ztlogin forwarded %zu of %d requests; its memory grew by %zu KiB\n", forwarded,
                kConnections * kPipeline, grown);
    EXPECT_LE(forwarded, static_cast<std::size_t>(kConnections * kPipeline / 2))
        << "ztlogin never stopped reading";
    EXPECT_LT(grown, kGrowthLimitKiB);

    push_->setReply(201, "other");
    const auto other = zt::test::httpPost(install_.httpPort(), "/api/v12/other", "{}");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 201);
    EXPECT_EQ(other->body, "other");
}

}  // namespace
