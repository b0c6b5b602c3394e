// What the market and registration tests share: kernel test clients that log in and wait until
// ztlogin has recorded them, and readers of the frames the kernel hands them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_env.h"
#include "kernel_user.h"

namespace market {

using zt::test::Bytes;
using zt::test::KernelUser;

namespace cmd {
constexpr uint32_t sync_user = 20230606, broadcast_state = 20230610, market_request = 20230611,
                   market_response = 20230612;
}

// A user connection whose log-in ztlogin has recorded (and, in customer mode, whose friend list the
// kernel holds).
std::unique_ptr<KernelUser> logIn(app::Installation& in, std::uint32_t uid, std::uint8_t state);

// The NUL-ended text at a frame offset.
std::string textAt(const Bytes& frame, std::size_t offset);

// market_response as the kernel delivers it.
struct MarketResponse {
    std::uint32_t ruid = 0, auid = 0;
    std::uint8_t astate = 0;
    bool allow = false;
    std::string aname;
};
MarketResponse readMarketResponse(const Bytes& frame);

// A user's own presence change (sync_user, mode 0), which the kernel publishes to the user's friends.
Bytes stateChange(std::uint32_t uid, std::uint8_t state);
// Whether a broadcast_state frame lists uid with state.
bool listsState(const Bytes& frame, std::uint32_t uid, std::uint8_t state);
// Whether `watcher` hears of uid's change to state within the span.
bool hearsState(KernelUser& watcher, std::uint32_t uid, std::uint8_t state, std::chrono::milliseconds span);

}  // namespace market
