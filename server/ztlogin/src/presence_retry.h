// Presence rows whose write failed, kept per user with the latest row the kernel asked for and
// written again from a thread of their own until the database takes them. Every write of a user's
// row, first or again, is claimed here first: one write per user runs at a time, and a change that
// comes while one runs is kept to be written after it, so a stale row never lands after a newer one
// and the link's thread never waits for a retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

class PresenceRetry {
  public:
    // A user's wanted row: its state, or nothing for no row (offline).
    using Wanted = std::optional<std::int32_t>;
    struct Change {
        std::int32_t uid = 0;
        Wanted state;
    };
    // Writes the rows, of distinct users; false when none of them may be taken as written.
    using Writer = std::function<bool(const std::vector<Change>&)>;
    // What a claim hands the writer of one row; settle() takes it back.
    struct Ticket {
        Change change;
        std::uint64_t generation = 0;
    };

    // A pause after a failed write, so that a database that is down is not asked without rest.
    static constexpr std::chrono::milliseconds kRetryInterval{1000};
    // Rows written again per statement: thousands of users left during an outage take a few.
    static constexpr std::size_t kRowsPerWrite = 500;

    explicit PresenceRetry(Writer writer, std::chrono::milliseconds interval = kRetryInterval);
    // Stops the retry thread; what it still holds is not written.
    ~PresenceRetry();
    PresenceRetry(const PresenceRetry&) = delete;
    PresenceRetry& operator=(const PresenceRetry&) = delete;

    // The caller is to write the row now: a ticket, or nothing when a write of the same user runs
    // already; then this row is written after that one, by the retry thread.
    std::optional<Ticket> claim(const Change& change) EXCLUDES(mutex_);
    // The claimed write ended; one that failed is written again later.
    void settle(const Ticket& ticket, bool written) EXCLUDES(mutex_);

    // The link that asked for the kept rows is gone: they are not written again. The kernel tells
    // its next presence worker every row anew, and a row kept here would land after that one's.
    // A write running now ends as it ends; a change claimed after this call is kept as ever.
    void forget() EXCLUDES(mutex_);

    // Users whose latest row is not known to be written.
    std::size_t pending() const EXCLUDES(mutex_);

  private:
    struct Entry {
        Wanted state;
        std::uint64_t generation = 0;
        bool in_flight = false;
        // The running write was claimed before forget(): not written again, whatever its end.
        bool forgotten = false;
    };

    void settleLocked(const Ticket& ticket, bool written, std::chrono::steady_clock::time_point now)
        REQUIRES(mutex_);
    // Starts the retry thread when rows wait and it is not running yet.
    void wakeLocked() REQUIRES(mutex_);
    void run() EXCLUDES(mutex_);
    bool idleEntries() const REQUIRES(mutex_);

    const Writer writer_;
    const std::chrono::milliseconds interval_;
    mutable zt::Mutex mutex_;
    zt::CondVar wake_;
    std::unordered_map<std::int32_t, Entry> entries_ GUARDED_BY(mutex_);
    std::uint64_t next_generation_ GUARDED_BY(mutex_) = 0;
    std::chrono::steady_clock::time_point retry_at_ GUARDED_BY(mutex_);
    // Failed writes since the rows were last all written, for the log lines of an outage.
    std::size_t failed_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool started_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};
