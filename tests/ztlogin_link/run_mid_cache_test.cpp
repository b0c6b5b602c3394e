#include "ztlogin/src/run_mid_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(RunMidCache, MissCreatesNothing) {
    Trun_mid_cache cache;
    EXPECT_EQ(cache.get_increment_and_update(7), 0u);
    EXPECT_FALSE(cache.exist(7));
    cache.add(7, 0);
    EXPECT_FALSE(cache.exist(7));
    EXPECT_EQ(cache.get_increment_and_update(7), 0u);
}

TEST(RunMidCache, AddNeverLowers) {
    Trun_mid_cache cache;
    cache.add(7, 5);
    cache.add(7, 3);
    EXPECT_EQ(cache.find(7), 5u);
    EXPECT_EQ(cache.get_increment_and_update(7), 6u);
    cache.add(7, 10);
    EXPECT_EQ(cache.find(7), 10u);
    EXPECT_EQ(cache.find(8), 0u);
}

TEST(RunMidCache, IncrementWrapsToZero) {
    Trun_mid_cache cache;
    cache.add(1, 4294967295u);
    EXPECT_EQ(cache.get_increment_and_update(1), 0u);
}

TEST(RunMidCache, RacingIncrementsGetDistinctConsecutiveNumbers) {
    Trun_mid_cache cache;
    cache.add(9, 100);
    constexpr int kPerThread = 5000;
    std::vector<uint32_t> got[2];
    std::vector<std::thread> threads;
    for (auto& out : got) {
        threads.emplace_back([&cache, &out] {
            for (int i = 0; i < kPerThread; ++i) out.push_back(cache.get_increment_and_update(9));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint32_t> all = got[0];
    all.insert(all.end(), got[1].begin(), got[1].end());
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 101 + i);
}

TEST(RunMidCache, FirstMessagesRacingGetConsecutiveNumbers) {
    Trun_mid_cache cache;
    std::atomic<int> loads{0};
    auto load = [&loads] {
        ++loads;
        // A slow store read widens the window the two first messages race in.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return uint32_t{41};
    };
    uint32_t a = 0;
    uint32_t b = 0;
    std::thread t1([&] { a = cache.next_post(5, load); });
    std::thread t2([&] { b = cache.next_post(5, load); });
    t1.join();
    t2.join();
    EXPECT_GE(loads.load(), 1);
    EXPECT_EQ(std::min(a, b), 41u);
    EXPECT_EQ(std::max(a, b), 42u);
    EXPECT_EQ(cache.next_post(5, load), 43u);
}

TEST(RunMidCache, StoreReadHoldsUpNoOtherNumbering) {
    Trun_mid_cache cache;
    cache.add(8, 10);
    std::atomic<bool> loading{false};
    std::atomic<bool> release{false};
    std::thread first([&] {
        cache.next_post(5, [&] {
            loading = true;
            while (!release) std::this_thread::yield();
            return uint32_t{7};
        });
    });
    while (!loading) std::this_thread::yield();
    // Taken while the read of user 5 is still outstanding.
    EXPECT_EQ(cache.get_increment_and_update(8), 11u);
    EXPECT_EQ(cache.seed_and_increment(5, 7), 7u);
    release = true;
    first.join();
    EXPECT_EQ(cache.find(5), 8u);  // the late seed found the entry and took the next number
}

// A number taken for a message that was not stored goes back only while it is the user's last: once
// a later one was handed out it stays used, and no number is ever handed out twice.
TEST(RunMidCache, GiveBackOnlyTheLastNumberHandedOut) {
    const struct {
        const char* name;
        uint32_t taken_after;  // numbers handed out after the one given back
        uint32_t given;        // the number given back, as an offset from the one taken
        bool back;
        uint32_t next;  // the next number handed out
    } cases[] = {{"the last one", 0, 0, true, 11},
                 {"one followed by another", 1, 0, false, 13},
                 {"a number never handed out", 0, 1, false, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trun_mid_cache cache;
        cache.add(5, 10);
        const uint32_t taken = cache.get_increment_and_update(5);
        ASSERT_EQ(taken, 11u);
        for (uint32_t i = 0; i < c.taken_after; ++i) cache.get_increment_and_update(5);
        EXPECT_EQ(cache.give_back(5, taken + c.given), c.back);
        EXPECT_EQ(cache.get_increment_and_update(5), c.next);
    }
    Trun_mid_cache empty;
    EXPECT_FALSE(empty.give_back(5, 1));
    EXPECT_FALSE(empty.exist(5));
}

// A message to oneself took two numbers of one sequence: given back last first, both go.
TEST(RunMidCache, GiveBackOfTwoNumbersOfOneUserInReverse) {
    Trun_mid_cache cache;
    cache.add(5, 20);
    const uint32_t send = cache.get_increment_and_update(5), recv = cache.get_increment_and_update(5);
    EXPECT_TRUE(cache.give_back(5, recv));
    EXPECT_TRUE(cache.give_back(5, send));
    EXPECT_EQ(cache.get_increment_and_update(5), 21u);
}

TEST(RunMidCache, SeedOfZeroEntersNothing) {
    Trun_mid_cache cache;
    EXPECT_EQ(cache.next_post(3, [] { return uint32_t{0}; }), 0u);
    EXPECT_FALSE(cache.exist(3));
}

}  // namespace
