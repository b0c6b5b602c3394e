// Messages posted over HTTP while the kernel is down: stored and answered at once, and relayed to
// their recipient once the kernel is back, within the bounds ztlogin keeps for an outage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "installation.h"
#include "kernel_user.h"

namespace zt::test {
namespace {

Json::Value direct(std::uint32_t from, std::uint32_t to, std::uint32_t client_mid,
                   const std::string& content) {
    Json::Value m;
    m["action"] = 7;
    m["client_mid"] = client_mid;
    m["socket_id"] = 0;
    m["send_uid"] = from;
    m["recv_uid"] = to;
    m["ref_mid"] = "0";
    m["data_action"] = 0;
    m["content"] = content;
    return m;
}

// Posts n messages from one user to another; the server mids of the answers, 0 for a failure.
std::vector<std::uint64_t> postMessages(Installation& in, std::uint32_t from, std::uint32_t to, int n,
                                        const std::string& content) {
    std::vector<std::uint64_t> mids;
    for (int i = 0; i < n; ++i) {
        const auto answer = in.postMessage(direct(from, to, 100 + i, content));
        mids.push_back(answer && answer->status == 200 ? answer->json["server_mid"].asUInt64() : 0);
    }
    return mids;
}

// Starts the kernel again just after one of ztlogin's reconnect attempts failed, and logs the user
// in at once: the next attempt, 2 s later, then finds the recipient online.
std::unique_ptr<KernelUser> restartKernelWithUser(Installation& in, std::uint32_t uid) {
    const auto attempts = [&in] { return countOf(in.loginLogs(), "[Connecting]"); };
    const std::size_t before = attempts();
    if (!in.waitFor([&] { return attempts() > before; }, 5)) return nullptr;
    in.startKernel();
    auto user = std::make_unique<KernelUser>(in.kernelPort(), uid);
    if (user->socketId() == 0) return nullptr;
    return user;
}

// The server mids of the messages the user receives until none follows within `quiet`.
std::vector<std::uint64_t> receivedMids(KernelUser& user, std::size_t expected,
                                        std::chrono::milliseconds quiet) {
    std::vector<std::uint64_t> mids;
    while (auto f = user.readCommand(cmd::data, mids.size() < expected ? 10s : quiet)) {
        mids.push_back(readDelivered(*f).server_mid);
    }
    return mids;
}

TEST(KernelOutage, MessagesPostedWhileTheKernelIsDownReachTheRecipientAfterTheReconnect) {
    Installation in(0);
    if (!in.requireReady()) return;
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    in.stopKernel();
    constexpr int kMessages = 20;
    const auto posted = postMessages(in, a, b, kMessages, "posted during the outage");
    for (const auto mid : posted) ASSERT_NE(mid, 0u) << "stored and answered while the kernel is down";

    const auto recipient = restartKernelWithUser(in, b);
    ASSERT_TRUE(recipient) << in.logs();
    const auto got = receivedMids(*recipient, posted.size(), 500ms);
    EXPECT_EQ(got, posted) << got.size() << " of " << kMessages << " arrived\n" << in.logs();
    EXPECT_EQ(countOf(in.loginLogs(), "were dropped"), 0u);
}

TEST(KernelOutage, PastTheByteBoundTheOldestAreDroppedAndTheDropIsLoggedOnce) {
    Installation::Options options;
    // Each message is a frame of some 1,100 bytes: two fit.
    options.login_settings = "kernel_outage_max_bytes=2500";
    Installation in(options);
    if (!in.requireReady()) return;
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid();
    in.stopKernel();
    const auto posted = postMessages(in, a, b, 5, std::string(1000, 'o'));
    for (const auto mid : posted) ASSERT_NE(mid, 0u);

    const auto recipient = restartKernelWithUser(in, b);
    ASSERT_TRUE(recipient) << in.logs();
    const auto got = receivedMids(*recipient, 2, 500ms);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{posted[3], posted[4]})) << in.logs();
    const std::string logs = in.loginLogs();
    EXPECT_EQ(countOf(logs, "Kernel link: 3 frames queued while the link was down were dropped"), 1u) << logs;

    // The link is up again and relays as before.
    const auto after = postMessages(in, a, b, 1, "after the outage");
    const auto next = recipient->readCommand(cmd::data);
    ASSERT_TRUE(next);
    EXPECT_EQ(readDelivered(*next).server_mid, after[0]);
}

}  // namespace
}  // namespace zt::test
