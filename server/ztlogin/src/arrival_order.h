// Work that waits for an answer of its own and is finished in the order it arrived among the work of
// its key, however the answers come: a later action on a message never overtakes an earlier one.
// One thread owns it (the main loop) and makes every call; nothing here locks.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

template <typename Answer>
class ArrivalOrder {
  public:
    using Finish = std::function<void(const Answer&)>;
    // A finish that ends later: the next piece of its key waits until it calls done, on the
    // owning thread.
    using FinishLater = std::function<void(const Answer&, std::function<void()> done)>;

    // Queues finish behind the earlier work of key. The function returned takes the answer; once
    // every earlier piece of key has its own, finish runs with it, from that call.
    std::function<void(Answer)> add(std::uint64_t key, Finish finish) {
        return addLater(
            key, [finish = std::move(finish)](const Answer& answer, const std::function<void()>& done) {
                finish(answer);
                done();
            });
    }

    // The same for a finish that ends when it calls done.
    std::function<void(Answer)> addLater(std::uint64_t key, FinishLater finish) {
        auto entry = std::make_shared<Entry>();
        entry->finish = std::move(finish);
        queues_[key].push_back(entry);
        return [this, key, entry](Answer answer) {
            entry->answer = std::move(answer);
            drain(key);
        };
    }

    // Keys with work still waiting.
    std::size_t waitingKeys() const { return queues_.size(); }

  private:
    struct Entry {
        FinishLater finish;
        std::optional<Answer> answer;
        bool running = false;   // finish has begun
        bool inFinish = false;  // finish has not yet returned
    };

    // Looks the queue up again after every finish, which may itself add or answer work of key.
    void drain(std::uint64_t key) {
        for (;;) {
            const auto found = queues_.find(key);
            if (found == queues_.end()) return;
            std::deque<std::shared_ptr<Entry>>& queue = found->second;
            if (queue.empty()) {
                queues_.erase(found);
                return;
            }
            const std::shared_ptr<Entry> entry = queue.front();
            if (entry->running || !entry->answer) return;
            entry->running = true;
            entry->inFinish = true;
            entry->finish(*entry->answer, [this, key, entry] { finished(key, entry); });
            entry->inFinish = false;
        }
    }

    void finished(std::uint64_t key, const std::shared_ptr<Entry>& entry) {
        const auto found = queues_.find(key);
        assert(found != queues_.end() && !found->second.empty() && found->second.front() == entry);
        if (found == queues_.end() || found->second.empty() || found->second.front() != entry) return;
        found->second.pop_front();
        // Called from within its own finish, the loop of drain below it takes the next piece.
        if (entry->inFinish) return;
        drain(key);
    }

    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<Entry>>> queues_;
};
