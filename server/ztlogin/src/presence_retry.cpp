/*
 * Lets only one presence write per user run at a time and writes failed rows again on a background
 * thread. claim stores the wanted state, bumps a generation and marks the entry in flight. settle
 * drops the entry when that write succeeded, or was forgotten, and still carries the latest
 * generation. Otherwise it leaves the entry idle and wakes the thread, which starts on first need,
 * batches every idle entry, calls the writer outside the lock and settles each ticket.
 */
#include "ztlogin/src/presence_retry.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "web/log.h"

PresenceRetry::PresenceRetry(Writer writer, std::chrono::milliseconds interval)
    : writer_(std::move(writer)), interval_(interval) {}

PresenceRetry::~PresenceRetry() {
    // The thread is moved out under the lock and joined after releasing it, since run() needs the
    // mutex to see stopping_ and return.
    std::thread thread;
    {
        const zt::MutexLock lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

std::optional<PresenceRetry::Ticket> PresenceRetry::claim(const Change& change) {
    const zt::MutexLock lock(mutex_);
    Entry& entry = entries_[change.uid];
    entry.state = change.state;
    entry.generation = ++next_generation_;
    entry.forgotten = false;
    // A write already runs: the new state waits in the entry, overwriting any earlier one, and the
    // retry thread writes it after that write settles.
    if (entry.in_flight) return std::nullopt;
    entry.in_flight = true;
    return Ticket{change, entry.generation};
}

void PresenceRetry::settle(const Ticket& ticket, bool written) {
    const zt::MutexLock lock(mutex_);
    settleLocked(ticket, written, std::chrono::steady_clock::now());
}

void PresenceRetry::forget() {
    const zt::MutexLock lock(mutex_);
    // Idle entries go at once; in-flight ones are only marked, so their settle drops them whatever
    // the result, unless a newer claim cleared the mark.
    std::erase_if(entries_, [](const auto& e) { return !e.second.in_flight; });
    for (auto& [uid, entry] : entries_) entry.forgotten = true;
}

std::size_t PresenceRetry::pending() const {
    const zt::MutexLock lock(mutex_);
    return entries_.size();
}

void PresenceRetry::settleLocked(const Ticket& ticket, bool written,
                                 std::chrono::steady_clock::time_point now) {
    const auto found = entries_.find(ticket.change.uid);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.in_flight = false;
    // Example: a write of generation 5 succeeds, but a claim since then set generation 6; the
    // entry stays, now idle, and the thread writes the newer row.
    if ((written || entry.forgotten) && entry.generation == ticket.generation) {
        entries_.erase(found);
        if (entries_.empty() && failed_ != 0) {
            web::logInfo("presence rows written again after " + std::to_string(failed_) + " failed writes");
            failed_ = 0;
        }
        return;
    }
    if (!written) {
        // Only the first failure of an outage is logged; failed_ keeps counting until the map
        // empties.
        if (failed_++ == 0)
            web::logWarn("presence row of uid " + std::to_string(ticket.change.uid) +
                         " not written; kept, with every later one, until the database takes them");
        // max keeps retry_at_ from ever moving earlier when several failures settle.
        retry_at_ = std::max(retry_at_, now + interval_);
    }
    wakeLocked();
}

void PresenceRetry::wakeLocked() {
    if (stopping_) return;
    if (!started_) {
        try {
            thread_ = std::thread([this] { run(); });
            started_ = true;
        } catch (const std::system_error&) {
            // No thread now: the next write that finds rows kept tries again.
            return;
        }
    }
    wake_.notify_all();
}

bool PresenceRetry::idleEntries() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.in_flight; });
}

void PresenceRetry::run() {
    zt::MutexLock lock(mutex_);
    while (!stopping_) {
        if (!idleEntries()) {
            wake_.wait(mutex_);
            continue;
        }
        if (std::chrono::steady_clock::now() < retry_at_) {
            wake_.waitUntil(mutex_, retry_at_);
            continue;
        }
        std::vector<Ticket> tickets;
        for (auto& [uid, entry] : entries_) {
            if (entry.in_flight) continue;
            // Marked in flight before unlocking, so a claim for these users during the write waits
            // its turn instead of writing too.
            entry.in_flight = true;
            tickets.push_back(Ticket{Change{uid, entry.state}, entry.generation});
        }
        lock.unlock();
        std::vector<bool> written(tickets.size(), false);
        // Example: 1200 tickets give writes of 500, 500 and 200 rows; each batch's result applies
        // to every row in it.
        for (std::size_t first = 0; first < tickets.size(); first += kRowsPerWrite) {
            const std::size_t end = std::min(tickets.size(), first + kRowsPerWrite);
            std::vector<Change> changes;
            changes.reserve(end - first);
            for (std::size_t i = first; i < end; ++i) changes.push_back(tickets[i].change);
            const bool ok = writer_(changes);
            std::fill(written.begin() + static_cast<std::ptrdiff_t>(first),
                      written.begin() + static_cast<std::ptrdiff_t>(end), ok);
        }
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < tickets.size(); ++i) settleLocked(tickets[i], written[i], now);
    }
}
