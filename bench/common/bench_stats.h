// What every benchmark reads and reports the same way: sizes from the environment and latency
// percentiles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace zt::bench {

// The positive integer in the environment variable `name`, or `fallback` when it is unset, not a
// number or not above zero.
inline int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The q-quantile (0..1, clamped) of the samples, the nearest rank below; 0 for none.
template <typename T>
T percentile(std::vector<T> samples, double q) {
    if (samples.empty()) return T{};
    const auto rank =
        static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

}  // namespace zt::bench
