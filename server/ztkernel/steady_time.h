// Milliseconds of the steady clock: activity and age tests must not jump with the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
