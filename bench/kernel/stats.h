// Time stamps, latency samples and the way the figures are printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_stats.h"

namespace kb {

// Steady-clock nanoseconds; the same clock in every process of the machine.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using zt::bench::percentile;

std::string micros(int64_t ns);
std::string millis(int64_t ns);
// A count with thousands separators.
std::string count(double value);

}  // namespace kb
