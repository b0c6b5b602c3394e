// Time stamps, latency samples and the way the figures are printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kb {

// Steady-clock nanoseconds; the same clock in every process of the machine.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The q-quantile (0..1) of the samples, which it sorts; 0 for none.
int64_t quantile(std::vector<int64_t>& samples, double q);

std::string micros(int64_t ns);
std::string millis(int64_t ns);
// A count with thousands separators.
std::string count(double value);

}  // namespace kb
