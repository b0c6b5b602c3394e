/*
 * Keeps the reply guard of the request being handled in a thread-local slot. An AsyncTask's
 * promise copies that guard when the coroutine starts; its unhandled_exception then logs the
 * escaping exception and fails that request.
 */
#include "web/task.h"

#include <string>

#include "web/log.h"

namespace web {

namespace detail {
namespace {
thread_local std::shared_ptr<ReplyGuard> t_guard;
}

std::shared_ptr<ReplyGuard> currentReplyGuard() {
    return t_guard;
}

// Saves the outer guard so that nested scopes restore it when they end.
ReplyGuardScope::ReplyGuardScope(std::shared_ptr<ReplyGuard> guard) : previous_(std::move(t_guard)) {
    t_guard = std::move(guard);
}
ReplyGuardScope::~ReplyGuardScope() {
    t_guard = std::move(previous_);
}
}  // namespace detail

void AsyncTask::promise_type::unhandled_exception() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        logError(std::string("exception escaped a coroutine: ") + e.what());
    } catch (...) {
        logError("unknown exception escaped a coroutine");
    }
    if (guard) guard->failWithInternalError();
}

}  // namespace web
