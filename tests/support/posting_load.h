// Posters that send direct messages over HTTP, alternately to an online and an offline recipient and
// each with a push text of its own, until the server stops answering them: the load under which a stop
// must relay every answered message to the online recipient and push every one to the offline one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_user.h"
#include "push_double.h"

namespace zt::test {

class PostingLoad {
  public:
    // One poster a sender, each on a keep-alive connection of its own.
    PostingLoad(std::uint16_t http_port, const std::vector<std::uint32_t>& senders, std::uint32_t online,
                std::uint32_t offline);
    ~PostingLoad();
    PostingLoad(const PostingLoad&) = delete;
    PostingLoad& operator=(const PostingLoad&) = delete;

    int answeredCount() const { return count_; }
    // Waits for every poster to end; the sets below are complete only after it.
    void join();
    std::set<std::uint64_t> answeredMids() const;
    // The messages answered to the online recipient, by server mid.
    std::set<std::uint64_t> toOnline() const;
    // The messages answered to the offline recipient: push text to server mid.
    std::map<std::string, std::uint64_t> toOffline() const;

  private:
    struct Answered {
        std::uint64_t mid = 0;
        std::uint32_t recv_uid = 0;
        std::string pushtext;
    };
    const std::uint32_t online_;
    mutable std::mutex mutex_;
    std::vector<Answered> answered_;
    std::atomic<int> count_{0};
    std::vector<std::thread> posters_;
};

// The server mids of the messages the user receives, until `expected` arrived or none follows within `gap`.
std::set<std::uint64_t> relayedMids(KernelUser& user, std::size_t expected, std::chrono::milliseconds gap);
// The push texts of the requests the push double received.
std::set<std::string> pushedTexts(const PushDouble& push);

}  // namespace zt::test
