#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kb {

int64_t quantile(std::vector<int64_t>& samples, double q) {
    if (samples.empty()) return 0;
    const auto rank =
        static_cast<size_t>(std::min(1.0, std::max(0.0, q)) * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
    return samples[rank];
}

std::string micros(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f us", static_cast<double>(ns) / 1e3);
    return text;
}

std::string millis(int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(ns) / 1e6);
    return text;
}

std::string count(double value) {
    const std::string digits = std::to_string(std::llabs(std::llround(value)));
    std::string out = value < -0.5 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace kb
