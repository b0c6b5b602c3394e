// The retry of presence rows: what a failed write leaves is written again, a user's latest row is
// the one that lands last, and the writer of a new row never waits for a retry.
#include "ztlogin/src/presence_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "wait.h"

namespace {

using namespace std::chrono_literals;
using Change = PresenceRetry::Change;
using Wanted = PresenceRetry::Wanted;

constexpr auto kShortInterval = 20ms;

// The database as the retry sees it: a table of rows that takes writes, fails them while down, and
// holds them (as a locked table would) while held.
class Rows {
  public:
    bool write(const std::vector<Change>& changes) {
        std::unique_lock lock(mutex_);
        ++calls_;
        largest_ = std::max(largest_, changes.size());
        sizes_.push_back(changes.size());
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --inside_;
        if (down_) return false;
        for (const Change& c : changes) {
            written_[c.uid].push_back(c.state);
            if (c.state)
                rows_[c.uid] = *c.state;
            else
                rows_.erase(c.uid);
        }
        return true;
    }
    // A write as the caller of claim() makes it.
    bool writeClaimed(PresenceRetry& retry, Change change) {
        const auto ticket = retry.claim(change);
        if (!ticket) return false;
        const bool ok = write({change});
        retry.settle(*ticket, ok);
        return ok;
    }
    void setDown(bool down) {
        const std::lock_guard lock(mutex_);
        down_ = down;
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until a write waits on the hold.
    bool waitInside() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return inside_ > 0; });
    }
    std::optional<int> row(std::int32_t uid) {
        const std::lock_guard lock(mutex_);
        const auto found = rows_.find(uid);
        if (found == rows_.end()) return std::nullopt;
        return found->second;
    }
    std::vector<Wanted> writtenFor(std::int32_t uid) {
        const std::lock_guard lock(mutex_);
        return written_[uid];
    }
    int calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t largest() {
        const std::lock_guard lock(mutex_);
        return largest_;
    }
    // The number of rows of each write, in order.
    std::vector<std::size_t> sizes() {
        const std::lock_guard lock(mutex_);
        return sizes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::int32_t, int> rows_;
    std::map<std::int32_t, std::vector<Wanted>> written_;
    bool down_ = false;
    bool held_ = false;
    int inside_ = 0;
    int calls_ = 0;
    std::size_t largest_ = 0;
    std::vector<std::size_t> sizes_;
};

class PresenceRetryTest : public ::testing::Test {
  protected:
    bool settled() {
        return zt::test::waitUntil([&] { return retry_.pending() == 0; }, 10, 5ms);
    }
    Rows rows_;
    PresenceRetry retry_{[this](const std::vector<Change>& c) { return rows_.write(c); }, kShortInterval};
};

TEST_F(PresenceRetryTest, AFailedWriteIsWrittenAgainOnceTheDatabaseTakesIt) {
    rows_.setDown(true);
    EXPECT_FALSE(rows_.writeClaimed(retry_, {7, 1}));
    EXPECT_FALSE(rows_.writeClaimed(retry_, {8, std::nullopt}));
    EXPECT_EQ(retry_.pending(), 2u);
    // Tried again while down, without rest: still kept.
    ASSERT_TRUE(zt::test::waitUntil([&] { return rows_.calls() >= 4; }, 10, 5ms));
    EXPECT_EQ(retry_.pending(), 2u);
    rows_.setDown(false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(rows_.row(7), 1);
    EXPECT_EQ(rows_.row(8), std::nullopt);
    EXPECT_EQ(rows_.writtenFor(8), (std::vector<Wanted>{std::nullopt}));
}

// The user's changes while its retry is being written, in a table of sequences: each later change
// waits for the running write and only the latest is written after it.
TEST_F(PresenceRetryTest, AChangeDuringARetryOfTheSameUserLandsAfterIt) {
    struct Case {
        const char* name;
        std::vector<Wanted> during;  // changes made while the retry of the first row runs
    };
    const Case cases[] = {
        {"log-in back after an offline", {3}},
        {"offline after a log-in", {std::nullopt}},
        {"several, the last an offline", {4, 5, std::nullopt}},
        {"several, the last a state", {std::nullopt, 6, 2}},
    };
    std::int32_t uid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++uid;
        const Wanted first = c.during.back() ? Wanted() : Wanted(1);
        rows_.setDown(true);
        ASSERT_FALSE(rows_.writeClaimed(retry_, {uid, first}));
        rows_.hold();
        rows_.setDown(false);
        ASSERT_TRUE(rows_.waitInside());
        // The retry of the first row runs now: these are not written by the caller, and do not wait.
        for (const Wanted& w : c.during) EXPECT_FALSE(retry_.claim({uid, w}).has_value());
        rows_.release();
        ASSERT_TRUE(settled());
        EXPECT_EQ(rows_.row(uid), c.during.back());
        const auto written = rows_.writtenFor(uid);
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ(written.front(), first);
        EXPECT_EQ(written.back(), c.during.back());
    }
}

TEST(PresenceRetry, ANewerRowWrittenAtOnceReplacesAKeptOne) {
    Rows rows;
    // No retry comes within the test: only the caller's writes run.
    PresenceRetry retry([&rows](const std::vector<Change>& c) { return rows.write(c); }, 1h);
    rows.setDown(true);
    ASSERT_FALSE(rows.writeClaimed(retry, {9, std::nullopt}));
    rows.setDown(false);
    // The user is back before the retry came: its log-in is written, and nothing stale is left.
    EXPECT_TRUE(rows.writeClaimed(retry, {9, 2}));
    EXPECT_EQ(retry.pending(), 0u);
    EXPECT_EQ(rows.writtenFor(9), (std::vector<Wanted>{2}));
    EXPECT_EQ(rows.row(9), 2);
}

TEST_F(PresenceRetryTest, ManyKeptRowsGoOutInBoundedWrites) {
    constexpr int kUsers = 1234;
    rows_.setDown(true);
    for (int uid = 1; uid <= kUsers; ++uid)
        rows_.writeClaimed(retry_, {uid, uid % 2 ? Wanted(uid % 7) : Wanted()});
    rows_.setDown(false);
    ASSERT_TRUE(settled());
    EXPECT_LE(rows_.largest(), PresenceRetry::kRowsPerWrite);
    for (int uid = 1; uid <= kUsers; ++uid)
        ASSERT_EQ(rows_.row(uid), uid % 2 ? Wanted(uid % 7) : Wanted()) << "uid " << uid;
}

// A round of the retry hands each kept row to the writer once, in full writes: none is left for a
// later round (and a false warning) by a write one row short.
TEST_F(PresenceRetryTest, EachKeptRowIsHandedToTheWriterOncePerRound) {
    constexpr std::size_t kKept = 2 * PresenceRetry::kRowsPerWrite + 3;
    // The retry of a first row waits on the hold while the others are kept, so that the next round
    // finds them all.
    rows_.hold();
    const auto first = retry_.claim({1, 1});
    ASSERT_TRUE(first);
    retry_.settle(*first, false);
    ASSERT_TRUE(rows_.waitInside());
    for (std::size_t i = 0; i < kKept; ++i) {
        const std::int32_t uid = static_cast<std::int32_t>(i) + 2;
        const auto ticket = retry_.claim({uid, Wanted(uid % 5)});
        ASSERT_TRUE(ticket);
        retry_.settle(*ticket, false);
    }
    rows_.release();
    ASSERT_TRUE(settled());
    EXPECT_EQ(rows_.sizes(),
              (std::vector<std::size_t>{1, PresenceRetry::kRowsPerWrite, PresenceRetry::kRowsPerWrite, 3}));
    for (std::size_t i = 0; i < kKept; ++i) {
        const std::int32_t uid = static_cast<std::int32_t>(i) + 2;
        ASSERT_EQ(rows_.writtenFor(uid), (std::vector<Wanted>{Wanted(uid % 5)})) << "uid " << uid;
    }
}

// Rows kept for a link that is gone are not written once the database is back: the kernel has told
// its next presence worker every row since, and a kept one would land after that worker's. A write
// running at the time is not tried again, and what is claimed afterwards is kept as ever.
TEST_F(PresenceRetryTest, ForgottenRowsAreNotWrittenAgain) {
    rows_.setDown(true);
    ASSERT_FALSE(rows_.writeClaimed(retry_, {21, 1}));
    ASSERT_FALSE(rows_.writeClaimed(retry_, {22, std::nullopt}));
    ASSERT_FALSE(rows_.writeClaimed(retry_, {23, 4}));
    // The retry of all three runs and fails, held meanwhile.
    rows_.hold();
    ASSERT_TRUE(rows_.waitInside());
    retry_.forget();
    // Of the new link, while the failing retry of the same user still runs.
    EXPECT_FALSE(retry_.claim({23, 5}).has_value());
    rows_.release();
    // The held retry failed: only the change claimed since is left.
    ASSERT_TRUE(zt::test::waitUntil([&] { return retry_.pending() == 1; }, 10, 5ms));
    rows_.setDown(false);
    ASSERT_TRUE(settled());
    const int calls = rows_.calls();
    std::this_thread::sleep_for(5 * kShortInterval);
    EXPECT_EQ(rows_.calls(), calls);
    EXPECT_EQ(rows_.row(21), std::nullopt);
    EXPECT_TRUE(rows_.writtenFor(21).empty());
    EXPECT_TRUE(rows_.writtenFor(22).empty());
    EXPECT_EQ(rows_.writtenFor(23), (std::vector<Wanted>{5}));

    // Kept while idle: forgotten at once.
    rows_.setDown(true);
    ASSERT_FALSE(rows_.writeClaimed(retry_, {24, 2}));
    retry_.forget();
    EXPECT_EQ(retry_.pending(), 0u);
    rows_.setDown(false);
    std::this_thread::sleep_for(5 * kShortInterval);
    EXPECT_TRUE(rows_.writtenFor(24).empty());
}

TEST(PresenceRetry, EndsWhileTheDatabaseStaysDown) {
    Rows rows;
    rows.setDown(true);
    const auto start = std::chrono::steady_clock::now();
    {
        PresenceRetry retry([&rows](const std::vector<Change>& c) { return rows.write(c); }, 10s);
        EXPECT_FALSE(rows.writeClaimed(retry, {1, 1}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
