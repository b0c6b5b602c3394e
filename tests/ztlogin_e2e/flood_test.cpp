// A user flooding the kernel with status reports, which the kernel hands to ztlogin, while
// messages are posted over HTTP to another user: the kernel link stays up and every acknowledged
// message is relayed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "installation.h"
#include "joined_thread.h"
#include "kernel_user.h"

namespace zt::test {
namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(LinkUnderFlood, StatusReportFloodLeavesTheLinkUpAndEveryAcknowledgedMessageArrives) {
    Installation::Options options;
    // A small output bound, so that the flood is far beyond it even for a quick ztlogin.
    options.kernel_env = {{"ZTKERNEL_MAX_OUTPUT_BYTES", "262144"}};
    Installation in(options);
    if (!in.requireReady()) return;
    const std::uint32_t a = Installation::freshUid(), b = Installation::freshUid(),
                        c = Installation::freshUid();
    KernelUser flooder(in.kernelPort(), a);
    KernelUser recipient(in.kernelPort(), b);
    ASSERT_NE(flooder.socketId(), 0u);
    ASSERT_NE(recipient.socketId(), 0u);

    // 5,000 delivery reports of 100 pairs, about 6 MB at once.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
    for (std::uint64_t mid = 1; mid <= 100; ++mid) pairs.emplace_back(mid, c);
    const Bytes one = statusReport(0, 0, a, 4, pairs);
    Bytes flood;
    for (int i = 0; i < 5000; ++i) flood.insert(flood.end(), one.begin(), one.end());
    std::atomic<bool> flooded{false};
    zt::test::JoinedThread flooding(
        [&] {
            flooder.send(flood);
            flooded = true;
        },
        [&] { ::shutdown(flooder.fd(), SHUT_RDWR); });

    std::set<std::uint64_t> acknowledged;
    for (int i = 0; i < 30; ++i) {
        Json::Value m;
        m["action"] = 7;
        m["client_mid"] = i;
        m["socket_id"] = 0;
        m["send_uid"] = c;
        m["recv_uid"] = b;
        m["content"] = "during the flood " + std::to_string(i);
        const auto answer = in.postMessage(m);
        ASSERT_TRUE(answer.has_value());
        const std::uint64_t mid = answer->json["server_mid"].asUInt64();
        if (mid != 0) acknowledged.insert(mid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(acknowledged.size(), 30u);
    std::set<std::uint64_t> delivered;
    while (delivered.size() < acknowledged.size()) {
        const auto f = recipient.readCommand(cmd::data, 10s);
        if (!f) break;
        delivered.insert(readDelivered(*f).server_mid);
    }
    EXPECT_EQ(delivered, acknowledged) << in.logs();

    if (!in.waitFor([&] { return flooded.load(); }, 60)) ::shutdown(flooder.fd(), SHUT_RDWR);
    flooding.join();
    EXPECT_TRUE(flooded);
    // ztlogin connected once and never had to come back.
    EXPECT_EQ(occurrences(in.logs(), "[Connecting]"), 1u) << in.logs();
}

}  // namespace
}  // namespace zt::test
