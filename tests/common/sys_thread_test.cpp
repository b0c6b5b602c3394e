/*
 * Tests Tsys_thread through two subclasses. CountingThread counts calls of a body that returns at
 * once, so the repeat policy calls it again and again. GatedThread holds its call open until
 * release or abort, so a test can observe the running state. waitFor polls a condition every
 * millisecond for up to five seconds. The tests check the states before and after Start and Stop,
 * that extra Starts add no thread, restarting after Stop, and the once policy.
 */
#include "common/sys_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Counts the calls of its body; each call returns at once unless told to block.
class CountingThread : public Tsys_thread {
  public:
    explicit CountingThread(Run_policy policy = Run_policy::repeat) : Tsys_thread(policy) {}
    std::atomic<int> calls{0};
    std::atomic<bool> block{false};

  protected:
    void virtual_thread_proc() override {
        // The count is taken before the optional wait, and the wait watches IsAbort so that Stop
        // is not held up by a blocked call.
        ++calls;
        while (block.load() && !IsAbort()) std::this_thread::sleep_for(1ms);
    }
};

// Blocks in its body until released, so a test can see the running state.
class GatedThread : public Tsys_thread {
  public:
    using Tsys_thread::Tsys_thread;
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};

    void release() {
        const std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }

  protected:
    void virtual_thread_proc() override {
        ++calls;
        entered = true;
        // The wait wakes every millisecond, so an abort ends the call even without a notify; open
        // is read under m, and release sets it under m.
        std::unique_lock<std::mutex> lock(m);
        while (!open && !IsAbort()) cv.wait_for(lock, 1ms);
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
};

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // Returns false once the limit has passed, so a condition that never holds fails the test
        // instead of hanging it.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SysThread, FreshObjectIsAbortedAndNotRunning) {
    CountingThread t;
    // A thread object that was never started already reports abort.
    EXPECT_TRUE(t.IsAbort());
    EXPECT_FALSE(t.IsRunning());
}

TEST(SysThread, StopWithoutStartReturnsAtOnce) {
    CountingThread t;
    const auto begin = std::chrono::steady_clock::now();
    t.Stop();
    t.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(t.calls, 0);
}

TEST(SysThread, BodyThatReturnsIsRepeatedUntilStop) {
    CountingThread t;
    t.Start();
    EXPECT_FALSE(t.IsAbort());
    ASSERT_TRUE(waitFor([&] { return t.calls > 100; }));
    t.Stop();
    EXPECT_TRUE(t.IsAbort());
    EXPECT_FALSE(t.IsRunning());
    const int after = t.calls;
    // After Stop no further call may start, so the count stays the same over 20 ms.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.calls, after);
}

TEST(SysThread, StartWhileRunningDoesNothing) {
    GatedThread t;
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.entered.load(); }));
    EXPECT_TRUE(t.IsRunning());
    t.Start();
    t.Start();
    std::this_thread::sleep_for(20ms);
    // The body was entered once and is held there, so a second thread from the later Starts would
    // show up as a second call.
    EXPECT_EQ(t.calls, 1);
    t.Stop();
    EXPECT_FALSE(t.IsRunning());
}

TEST(SysThread, TwoQuickStartsMakeOneThread) {
    GatedThread t;
    t.Start();
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.entered.load(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.calls, 1);
    t.Stop();
}

TEST(SysThread, CanStartAgainAfterStop) {
    CountingThread t;
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.calls > 0; }));
    t.Stop();
    const int first = t.calls;
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.calls > first; }));
    t.Stop();
    EXPECT_FALSE(t.IsRunning());
}

TEST(SysThread, OncePolicyRunsBodyOnceAndEnds) {
    CountingThread t(Tsys_thread::Run_policy::once);
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.calls == 1 && !t.IsRunning(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.calls, 1);
    // Without any Stop in between, a new Start runs the body once more.
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.calls == 2 && !t.IsRunning(); }));
    t.Stop();
    EXPECT_EQ(t.calls, 2);
}

TEST(SysThread, OncePolicyStartWhileBodyRunsDoesNothing) {
    GatedThread t(Tsys_thread::Run_policy::once);
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.entered.load(); }));
    t.Start();
    t.release();
    ASSERT_TRUE(waitFor([&] { return !t.IsRunning(); }));
    EXPECT_EQ(t.calls, 1);
    t.Stop();
}

TEST(SysThread, NullArgumentEndsThreadProc) {
    EXPECT_EQ(Tsys_thread::ThreadProc(nullptr), nullptr);
}

}  // namespace
