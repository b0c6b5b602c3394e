/*
 * Builds the repeater's timing values once, starting from the struct defaults and replacing each
 * one whose environment variable holds a usable decimal number.
 */
#include "ztrepeater/rpt_timing.h"

#include <cstdlib>

namespace {

uint32_t fromEnv(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // A value with trailing text such as "500ms", a value of 0, or one that does not fit 32 bits
    // keeps the fallback.
    if (*end != '\0' || value == 0 || value > 0xffffffffUL) return fallback;
    return static_cast<uint32_t>(value);
}

}  // namespace

const Trpt_timing& rpt_timing() {
    static const Trpt_timing timing = [] {
        Trpt_timing t;
        t.keepalive_ms = fromEnv("ZT_RPT_KEEPALIVE_MS", t.keepalive_ms);
        t.expiry_ms = fromEnv("ZT_RPT_EXPIRY_MS", t.expiry_ms);
        t.sweep_ms = fromEnv("ZT_RPT_SWEEP_MS", t.sweep_ms);
        t.connect_timeout_ms = fromEnv("ZT_RPT_CONNECT_TIMEOUT_MS", t.connect_timeout_ms);
        return t;
    }();
    return timing;
}
