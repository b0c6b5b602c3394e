// Bounded waits for tests: poll a condition until it holds or the time runs out, never longer.
#pragma once

#include <chrono>
#include <thread>

namespace zt::test {

// Polls pred every `every` until it holds; false when `seconds` passed first (pred is asked once
// more at the end, so a condition met at the last moment counts).
template <typename Pred>
bool waitUntil(Pred&& pred, double seconds, std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

}  // namespace zt::test
