// Points a process-wide object (a g_... service pointer) somewhere else for one scope and puts the
// old value back on every way out, a failed assertion's early return included.
#pragma once

#include <utility>

namespace zt::test {

template <class T>
class ScopedGlobal {
  public:
    ScopedGlobal(T& slot, T value) : slot_(slot), saved_(std::exchange(slot, std::move(value))) {}
    ~ScopedGlobal() { slot_ = std::move(saved_); }
    ScopedGlobal(const ScopedGlobal&) = delete;
    ScopedGlobal& operator=(const ScopedGlobal&) = delete;

  private:
    T& slot_;
    T saved_;
};

}  // namespace zt::test
