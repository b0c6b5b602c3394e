// Work the layer has taken on and not finished: requests not answered yet, queued loop tasks and
// one-shot timers, database statements and HTTP client requests. A graceful stop waits for the
// count to reach zero. Work that leads to more work takes the next token before its own goes, so
// the count never passes through zero while a chain is still running.
#pragma once

#include <cstdint>

namespace web::detail {

class WorkToken {
  public:
    WorkToken() = default;  // holds nothing
    static WorkToken begin();
    ~WorkToken() { release(); }
    WorkToken(WorkToken&& other) noexcept : held_(other.held_) { other.held_ = false; }
    WorkToken& operator=(WorkToken&& other) noexcept;
    WorkToken(const WorkToken&) = delete;
    WorkToken& operator=(const WorkToken&) = delete;

    void release();

  private:
    bool held_ = false;
};

std::int64_t workInFlight();

}  // namespace web::detail
