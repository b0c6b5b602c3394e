// The friend market: finding a user to befriend, pending friend requests, the friend edges (one
// row per direction) and a user's friend list with presence.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_parent.h"

class Tmysql_market : public Tmysql_parent {
  public:
    using BoolCallback = std::function<void(bool)>;
    using JsonCallback = std::function<void(const Json::Value&)>;
    using ErrorCallback = std::function<void(const std::string&)>;
    using WrittenCallback = mysql_util::WrittenCallback;

    // What zelt_event holds of a request: a longer one is refused before it is written, never cut.
    static constexpr std::size_t kRequestNameChars = 128;       // rname
    static constexpr std::size_t kRequestMessageBytes = 65535;  // rmessage, a TEXT

    // What addFriendEvent reports when nothing was stored, and add_friend_node when nothing was added.
    static constexpr std::uint32_t kNoEvent = 0xFFFFFFFFu;
    static constexpr std::uint64_t kNoEdge = 0xFFFFFFFFFFFFFFFFull;

    ~Tmysql_market() override = default;

    // Finds one user by exact account or name, or by uid for a numeric keyword; never the searcher
    // nor a user sharing a friend-banning group with him. Reports {"uid", "name"}, uid 0 when none.
    void searchFriend(std::uint32_t uid, const std::string& keyword, JsonCallback callback,
                      ErrorCallback onError);
    // Reports the new event id, or 2^32 - 1 when nothing was stored.
    void addFriendEvent(std::uint32_t ruid, std::uint32_t auid, const std::string& name,
                        const std::string& message, std::function<void(std::uint32_t)> callback);
    void delFriendEventEx(std::uint32_t ruid, std::uint32_t auid, BoolCallback callback);
    // Adds both edges of a friendship; reports the insert id, or 2^64 - 1 when both existed. A failed
    // statement goes to onError when given, else to callback as 2^64 - 1.
    void add_friend_node(std::uint32_t a, std::uint32_t b, std::function<void(std::uint64_t)> callback,
                         ErrorCallback onError = nullptr);
    // Removes the one edge (ouid, uid).
    void delFriendNode(std::uint32_t ouid, std::uint32_t uid, BoolCallback callback);
    // The same three writes, telling how each ended.
    void writeFriendEvent(std::uint32_t ruid, std::uint32_t auid, const std::string& name,
                          const std::string& message, WrittenCallback callback);
    void eraseFriendEvents(std::uint32_t ruid, std::uint32_t auid, WrittenCallback callback);
    void eraseFriendNode(std::uint32_t ouid, std::uint32_t uid, WrittenCallback callback);
    // An accepted request in one transaction: both edges (those missing), the removal of the requests
    // from ruid to auid and both users' data versions. affected is the edges added.
    void acceptFriend(std::uint32_t ruid, std::uint32_t auid, WrittenCallback callback);
    // The requests from ruid to auid, and the edges among (a, b) and (b, a); nothing when the
    // database could not tell.
    void countFriendEvents(std::uint32_t ruid, std::uint32_t auid,
                           std::function<void(std::optional<std::uint64_t>)> callback);
    void countFriendEdges(std::uint32_t a, std::uint32_t b, bool bothWays,
                          std::function<void(std::optional<std::uint64_t>)> callback);
    void get_friend_list_ex_async(std::uint32_t uid,
                                  std::function<void(const std::vector<tag_user_fast_info>&)> callback);
    // {"count", "events"}: the requests that wait for the user, each field as text.
    void get_offline_friend_event_list_async(std::uint32_t uid, JsonCallback callback);
};

extern Tmysql_market* g_mysql_market;
