/*
 * Helpers shared by the market and registration tests. logIn opens a kernel test client and then
 * polls the database until the user's state is stored. The frame readers take fields at offsets
 * counted past the first 10 bytes of a frame. hearsState reads broadcast_state frames one after
 * another and tests each one with listsState until the time span runs out.
 */
#include "market_env.h"

#include <thread>

namespace market {

std::unique_ptr<KernelUser> logIn(app::Installation& in, std::uint32_t uid, std::uint8_t state) {
    auto user = std::make_unique<KernelUser>(in.kernelPort(), uid, state);
    EXPECT_NE(user->socketId(), 0u) << "no log-in answer for " << uid;
    // Polls until the zelt_mem_state row holds the requested state; a zero socket id is recorded
    // as a failure, but the function goes on.
    const bool recorded = in.waitFor([&] {
        const auto r = in.db()->execSqlSync("SELECT state FROM zelt_mem_state WHERE uid = ?", uid);
        return !r.empty() && r[0]["state"].as<int>() == state;
    });
    EXPECT_TRUE(recorded) << "ztlogin did not record the log-in of " << uid << "\n" << in.logs();
    // The friend list follows the presence write on the same link.
    EXPECT_TRUE(user->sync());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return user;
}

std::string textAt(const Bytes& frame, std::size_t offset) {
    std::string text;
    // Stops at the first NUL or at the end of the frame, so an offset past the end gives "".
    for (std::size_t i = offset; i < frame.size() && frame[i] != 0; ++i)
        text.push_back(static_cast<char>(frame[i]));
    return text;
}

MarketResponse readMarketResponse(const Bytes& f) {
    MarketResponse r;
    // Body offsets: ruid at 6, auid at 10, astate at 14, allow at 15 (true only for the value 1),
    // and aname from 16.
    r.ruid = zt::test::rd32(f, 10 + 6);
    r.auid = zt::test::rd32(f, 10 + 10);
    r.astate = f.at(10 + 14);
    r.allow = f.at(10 + 15) == 1;
    r.aname = textAt(f, 10 + 16);
    return r;
}

Bytes stateChange(std::uint32_t uid, std::uint8_t state) {
    zt::test::FrameWriter body;
    body.u16(200).u32(uid).u32(0).u32(0).u8(0).u16(0).u8(0).u8(state).str("").str("");
    return zt::test::frame(cmd::sync_user, body);
}

bool listsState(const Bytes& f, std::uint32_t uid, std::uint8_t state) {
    // The entry count is at body offset 4, followed by 5-byte entries (a u32 uid and a state byte)
    // starting at body offset 6; entry 2 starts at byte 10+6+10 = 26, and an entry that runs past
    // the frame's end is skipped.
    const std::uint16_t count = zt::test::rd16(f, 10 + 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 10 + 6 + 5 * i;
        if (at + 5 <= f.size() && zt::test::rd32(f, at) == uid && f[at + 4] == state) return true;
    }
    return false;
}

bool hearsState(KernelUser& watcher, std::uint32_t uid, std::uint8_t state, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        // The remaining time is worked out again on each pass so the total wait stays within span;
        // a read that returns nothing ends the search with false.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const auto frame = watcher.readCommand(cmd::broadcast_state, left);
        if (!frame) return false;
        if (listsState(*frame, uid, state)) return true;
    }
    return false;
}

}  // namespace market
