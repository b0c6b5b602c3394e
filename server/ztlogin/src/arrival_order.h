// Work that waits for an answer of its own and is finished in the order it arrived among the work of
// its key, however the answers come: a later action on a message never overtakes an earlier one.
// One thread owns it (the main loop) and makes every call; nothing here locks.
#pragma once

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

    // Queues finish behind the earlier work of key. The function returned takes the answer; once
    // every earlier piece of key has its own, finish runs with it, from that call.
    std::function<void(Answer)> add(std::uint64_t key, Finish finish) {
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
        Finish finish;
        std::optional<Answer> answer;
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
            if (!queue.front()->answer) return;
            const std::shared_ptr<Entry> entry = std::move(queue.front());
            queue.pop_front();
            entry->finish(*entry->answer);
        }
    }

    std::unordered_map<std::uint64_t, std::deque<std::shared_ptr<Entry>>> queues_;
};
