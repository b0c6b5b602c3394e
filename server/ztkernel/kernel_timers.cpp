/*
 * Builds the timer and limit settings once, starting from the struct defaults. Any ZTKERNEL_*
 * environment variable that holds a plain decimal number fitting its field overrides the default.
 */
#include "ztkernel/kernel_timers.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Digits only: strtoull alone would also take blanks, a sign and a minus that wraps around.
template <typename T>
void override_from_env(const char* name, T& value) {
    const char* text = std::getenv(name);
    // Rejects unset variables and anything not starting with a digit, so " 5", "+5" and "-1" are
    // ignored.
    if (text == nullptr || *text < '0' || *text > '9') return;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // Trailing text such as "5000ms", or an overflow, leaves the default in place.
    if (errno == ERANGE || end == nullptr || *end != '\0') return;
    // E.g. ZTKERNEL_FIRST_CONN_ID=4294967296 exceeds uint32_t and is ignored.
    if (parsed > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return;
    value = static_cast<T>(parsed);
}

KernelTimers load() {
    KernelTimers t;
    override_from_env("ZTKERNEL_PENDING_LIMIT_MS", t.pending_limit_ms);
    override_from_env("ZTKERNEL_PENDING_SWEEP_MS", t.pending_sweep_ms);
    override_from_env("ZTKERNEL_WORKER_CHECK_MS", t.worker_check_ms);
    override_from_env("ZTKERNEL_IDLE_SWEEP_MS", t.idle_sweep_ms);
    override_from_env("ZTKERNEL_IDLE_LIMIT_MS", t.idle_limit_ms);
    override_from_env("ZTKERNEL_ACTIVE_WINDOW_MS", t.active_window_ms);
    override_from_env("ZTKERNEL_PRESENCE_BATCH_MS", t.presence_batch_ms);
    override_from_env("ZTKERNEL_MAX_OUTPUT_BYTES", t.max_output_bytes);
    override_from_env("ZTKERNEL_MAX_INPUT_BYTES", t.max_input_bytes);
    override_from_env("ZTKERNEL_STOP_LIMIT_MS", t.stop_limit_ms);
    override_from_env("ZTKERNEL_FIRST_CONN_ID", t.first_conn_id);
    return t;
}

}  // namespace

const KernelTimers& kernel_timers() {
    // A function-local static, so the environment is read once, on first use, even across threads.
    static const KernelTimers timers = load();
    return timers;
}
