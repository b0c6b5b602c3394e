/*
 * Posts messages over HTTP from one thread per sender and records which posts the server answered
 * with a mid. A test can then compare them with what a KernelUser receives and with what the push
 * double got. answered_ and count_ are shared by the posters and guarded by mutex_, which every
 * query also takes.
 */
#include "posting_load.h"

#include <json/json.h>

#include <sstream>

#include "http_client.h"

namespace zt::test {

PostingLoad::PostingLoad(std::uint16_t http_port, const std::vector<std::uint32_t>& senders,
                         std::uint32_t online, std::uint32_t offline)
    : online_(online) {
    for (const std::uint32_t sender : senders) {
        posters_.emplace_back([this, http_port, sender, online, offline] {
            HttpConnection conn(http_port);
            // Each poster runs until a request fails or answers other than 200. The load therefore
            // ends only when the server stops answering, and the destructor's join waits for that.
            for (int i = 0;; ++i) {
                Json::Value m;
                m["action"] = 7;
                m["client_mid"] = i;
                m["socket_id"] = 0;
                m["send_uid"] = sender;
                // Even i goes to online and odd i to offline. The pushtext is unique per sender
                // and i, and toOffline uses it as a map key.
                m["recv_uid"] = i % 2 == 0 ? online : offline;
                m["pushtext"] = "p" + std::to_string(sender) + "-" + std::to_string(i);
                m["content"] = "during the stop " + std::to_string(i);
                const auto answer =
                    conn.request("POST", "/api/v12/kernel/data",
                                 Json::writeString(Json::StreamWriterBuilder(), m), "application/json");
                // Closed, or read after the stop began: nothing more from this poster.
                if (!answer || answer->status != 200) return;
                const std::uint64_t mid = answer->json["server_mid"].asUInt64();
                // An answer whose server_mid is 0 is not recorded.
                if (mid == 0) continue;
                const std::lock_guard lock(mutex_);
                answered_.push_back({mid, m["recv_uid"].asUInt(), m["pushtext"].asString()});
                ++count_;
            }
        });
    }
}

PostingLoad::~PostingLoad() {
    join();
}

void PostingLoad::join() {
    for (auto& t : posters_)
        if (t.joinable()) t.join();
}

std::set<std::uint64_t> PostingLoad::answeredMids() const {
    const std::lock_guard lock(mutex_);
    std::set<std::uint64_t> mids;
    for (const auto& a : answered_) mids.insert(a.mid);
    return mids;
}

std::set<std::uint64_t> PostingLoad::toOnline() const {
    const std::lock_guard lock(mutex_);
    std::set<std::uint64_t> mids;
    for (const auto& a : answered_)
        if (a.recv_uid == online_) mids.insert(a.mid);
    return mids;
}

std::map<std::string, std::uint64_t> PostingLoad::toOffline() const {
    const std::lock_guard lock(mutex_);
    std::map<std::string, std::uint64_t> pushes;
    for (const auto& a : answered_)
        if (a.recv_uid != online_) pushes.emplace(a.pushtext, a.mid);
    return pushes;
}

std::set<std::uint64_t> relayedMids(KernelUser& user, std::size_t expected, std::chrono::milliseconds gap) {
    std::set<std::uint64_t> relayed;
    while (relayed.size() < expected) {
        // The gap bounds each wait, so reading stops once a whole gap passes with no data frame;
        // frames of other commands read meanwhile are lost.
        const auto f = user.readCommand(cmd::data, gap);
        if (!f) break;
        relayed.insert(readDelivered(*f).server_mid);
    }
    return relayed;
}

std::set<std::string> pushedTexts(const PushDouble& push) {
    std::set<std::string> texts;
    for (const auto& r : push.requests()) {
        Json::Value body;
        std::istringstream text(r.body);
        // Bodies that do not parse are skipped.
        if (Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr))
            texts.insert(body["push_text"].asString());
    }
    return texts;
}

}  // namespace zt::test
