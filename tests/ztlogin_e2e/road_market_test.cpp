// Customer mode: a user's log-in makes the kernel ask ztlogin for the friend list, which comes from
// the database, records the presence and lets the kernel tell the friends.
#include <gtest/gtest.h>

#include "installation.h"
#include "kernel_user.h"

namespace zt::test {
namespace {

constexpr uint32_t kBroadcastState = 20230610;

TEST(RoadMarket, LoginAsksForFriendListAnsweredFromTheDatabase) {
    Installation in(1);
    if (!in.requireReady()) return;
    const std::uint32_t a = Installation::freshUid(), f = Installation::freshUid(),
                        stranger = Installation::freshUid();
    in.db()->execSqlSync("INSERT INTO zelt_friend (ouid, uid) VALUES (?, ?), (?, ?)", a, f, f, a);

    KernelUser friendUser(in.kernelPort(), f);
    KernelUser strangerUser(in.kernelPort(), stranger);
    ASSERT_NE(friendUser.socketId(), 0u);
    // The friend's own list must be in place before a logs in.
    ASSERT_TRUE(in.waitFor(
        [&] { return !in.db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", f).empty(); }));
    std::this_thread::sleep_for(300ms);

    KernelUser user(in.kernelPort(), a, 2, 9);
    ASSERT_NE(user.socketId(), 0u);
    ASSERT_TRUE(in.waitFor([&] {
        const auto r = in.db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", a);
        return !r.empty() && r[0]["state"].as<int>() == 2;
    })) << in.logs();

    // The state of a reaches its friend once the list has come back to the kernel.
    bool told = false;
    while (auto frame = friendUser.readCommand(kBroadcastState, 5s)) {
        const uint16_t count = rd16(*frame, 10 + 4);
        for (std::size_t i = 0; i < count; ++i)
            if (rd32(*frame, 10 + 6 + 5 * i) == a && (*frame)[10 + 6 + 5 * i + 4] == 2) told = true;
        if (told) break;
    }
    EXPECT_TRUE(told) << in.logs();
    EXPECT_TRUE(strangerUser.neverGets(kBroadcastState, 500ms));
}

}  // namespace
}  // namespace zt::test
