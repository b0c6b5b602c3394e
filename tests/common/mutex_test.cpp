/*
 * Tests the zt locking wrappers with a probe thread. takenElsewhere starts a thread that tries the
 * mutex and gives it straight back, so a false result means some other thread still holds it.
 * CondVar waits, MutexLock's unlock and lock, and SharedMutex reader and writer locks are each
 * checked against that probe or against a flag set by a second thread.
 */
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread can take the mutex right now.
bool takenElsewhere(zt::Mutex& mutex) {
    bool taken = false;
    // The probe runs on its own thread because the caller may hold the mutex itself.
    std::thread probe([&] {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    });
    probe.join();
    return taken;
}

// Every wait lends the mutex out only while it waits: the waiter holds it again when the wait
// returns, and its guard is the one that lets it go.
TEST(CondVar, EachWaitReturnsWithTheMutexHeldAndTheGuardReleasesIt) {
    enum class Kind { notified, until_deadline, for_timeout };
    for (const Kind kind : {Kind::notified, Kind::until_deadline, Kind::for_timeout}) {
        SCOPED_TRACE(static_cast<int>(kind));
        zt::Mutex mutex;
        zt::CondVar cv;
        bool ready = false;
        std::thread notifier;
        {
            zt::MutexLock lock(mutex);
            if (kind == Kind::notified) {
                notifier = std::thread([&] {
                    {
                        // ready is set under the mutex, so it cannot change between the waiter's
                        // check of it and the start of its wait.
                        const zt::MutexLock inner(mutex);
                        ready = true;
                    }
                    cv.notify_all();
                });
                while (!ready) cv.wait(mutex);
            } else if (kind == Kind::until_deadline) {
                // Nothing notifies in this case or the next, so the wait must run until its 20 ms
                // have passed.
                EXPECT_EQ(cv.waitUntil(mutex, std::chrono::steady_clock::now() + 20ms),
                          std::cv_status::timeout);
            } else {
                EXPECT_EQ(cv.waitFor(mutex, 20ms), std::cv_status::timeout);
            }
            EXPECT_FALSE(takenElsewhere(mutex)) << "the wait returned without the mutex";
        }
        EXPECT_TRUE(takenElsewhere(mutex)) << "the guard kept the mutex";
        if (notifier.joinable()) notifier.join();
    }
}

TEST(MutexLock, UnlockLetsOthersInAndLockTakesItBack) {
    zt::Mutex mutex;
    zt::MutexLock lock(mutex);
    lock.unlock();
    EXPECT_TRUE(takenElsewhere(mutex));
    lock.lock();
    EXPECT_FALSE(takenElsewhere(mutex));
}

TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
    zt::SharedMutex mutex;
    std::atomic<bool> writer_in{false};
    std::thread writer;
    {
        const zt::ReaderLock first(mutex);
        bool second_reader = false;
        std::thread([&] {
            const zt::ReaderLock second(mutex);
            second_reader = true;
        }).join();
        EXPECT_TRUE(second_reader);
        writer = std::thread([&] {
            const zt::WriterLock write(mutex);
            writer_in = true;
        });
        // The writer gets 20 ms to enter and must stay out while the first reader holds the lock;
        // leaving the block releases that lock, so the join can finish.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(writer_in) << "a writer got in beside a reader";
    }
    writer.join();
    EXPECT_TRUE(writer_in);
}

}  // namespace
