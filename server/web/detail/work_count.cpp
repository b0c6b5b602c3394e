/*
 * Counts unfinished work in one process-wide atomic: begin() adds one, and each token takes it off
 * once, through release(), its destructor, or a move that hands the hold to another token.
 */
#include "web/detail/work_count.h"

#include <atomic>

namespace web::detail {

namespace {
std::atomic<std::int64_t> g_inFlight{0};
}

WorkToken WorkToken::begin() {
    g_inFlight.fetch_add(1);
    WorkToken token;
    token.held_ = true;
    return token;
}

WorkToken& WorkToken::operator=(WorkToken&& other) noexcept {
    if (this != &other) {
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

void WorkToken::release() {
    if (!held_) return;
    held_ = false;
    g_inFlight.fetch_sub(1);
}

std::int64_t workInFlight() {
    return g_inFlight.load();
}

}  // namespace web::detail
