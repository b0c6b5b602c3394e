// The link between a request in progress and the coroutines its handler starts, so that an exception
// escaping a fire-and-forget coroutine still answers the request with 500.
#pragma once

#include <memory>

namespace web::detail {

class ReplyGuard {
  public:
    virtual ~ReplyGuard() = default;
    // Answers 500 unless the request has been answered.
    virtual void failWithInternalError() = 0;
};

// The guard of the request whose handler is running on this thread, or null.
std::shared_ptr<ReplyGuard> currentReplyGuard();

// Sets the current guard for the lifetime of the scope.
class ReplyGuardScope {
  public:
    explicit ReplyGuardScope(std::shared_ptr<ReplyGuard> guard);
    ~ReplyGuardScope();
    ReplyGuardScope(const ReplyGuardScope&) = delete;
    ReplyGuardScope& operator=(const ReplyGuardScope&) = delete;

  private:
    std::shared_ptr<ReplyGuard> previous_;
};

}  // namespace web::detail
