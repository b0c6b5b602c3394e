/*
 * Formats nanosecond spans and counts for the printed figures.
 */
#include "stats.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kb {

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
    // Rounds to the nearest integer and puts a comma before every group of three digits from the
    // right, e.g. 1234567.4 gives 1,234,567; values above -0.5 get no sign.
    const std::string digits = std::to_string(std::llabs(std::llround(value)));
    std::string out = value < -0.5 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace kb
