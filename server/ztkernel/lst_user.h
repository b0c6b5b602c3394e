// The online user list: which user is logged in on which connection, each online user's friend
// set, and the rule that makes a connection active.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/client_context.h"

struct tag_user_node {
    uint32_t uid = 0;
    uint8_t state = 0;  // written under the write lock of the connection map
    ConnectionPtr conn;
    // When state was last written (a log-in or a change), in the list's order of writes: of a
    // user's nodes, the one written last holds the user's state. Written with state.
    uint64_t stamp = 0;
};
using UserNodePtr = std::shared_ptr<tag_user_node>;

struct tag_friend_node {
    std::unordered_set<uint32_t> uids GUARDED_BY(mutex);
    zt::Mutex mutex;
};
using FriendNodePtr = std::shared_ptr<tag_friend_node>;

class Tlst_user {
  public:
    using RemovalCallback = std::function<void(uint32_t uid)>;
    // A user keeps other connections, but the one taken off held its state: the state now.
    using StateCallback = std::function<void(uint32_t uid, uint8_t state)>;

    void set_removal_callback(RemovalCallback callback) { removal_callback_ = std::move(callback); }
    void set_state_callback(StateCallback callback) { state_callback_ = std::move(callback); }

    // A node taken off the list: its uid (0 when the connection was not on it), whether it was
    // the uid's last, and whether the user's state changed with it (then the state now).
    struct Removal {
        uint32_t uid = 0;
        bool last = false;
        std::optional<uint8_t> changed_state;
    };

    void add(const UserNodePtr& node, uint32_t conn_id);
    Removal take(uint32_t conn_id, bool drop_friends);
    // The uid whose last connection this took off the list, read from the node removed; 0 when
    // the connection was not on it or its uid keeps other connections.
    uint32_t remove(uint32_t conn_id, bool drop_friends) {
        const Removal r = take(conn_id, drop_friends);
        return r.last ? r.uid : 0;
    }
    // The state of the uid's node written last; none when the uid is not online.
    std::optional<uint8_t> state_of(uint32_t uid) const;
    std::vector<UserNodePtr> nodes_of(uint32_t uid) const;
    void set_state(uint32_t uid, uint8_t state);
    bool is_online(uint32_t uid) const;
    // The connection is on the list as the uid's.
    bool holds(uint32_t conn_id, uint32_t uid) const;
    // Every online uid once, with the state of its node written last.
    std::vector<std::pair<uint32_t, uint8_t>> online_states() const;

    FriendNodePtr friend_node(uint32_t uid);
    void set_friends(uint32_t uid, const std::vector<uint32_t>& uids);
    void update_friend(uint32_t uid, uint32_t friend_uid, bool add);
    // A copy of the uid's friend set; empty (and nothing created) when it has none.
    std::unordered_set<uint32_t> friends_of(uint32_t uid);
    void drop_friends(uint32_t uid);

    std::vector<UserNodePtr> active_except(uint32_t conn_id) const;
    // Active nodes of the uids, in their order, leaving out the node of uid on connection conn_id
    // (when not 0).
    template <typename Uids>
    std::vector<UserNodePtr> active_of_set(const Uids& uids, uint32_t uid, uint32_t conn_id) const {
        std::vector<UserNodePtr> out;
        std::vector<uint32_t> ids;
        auto next = std::begin(uids);
        const auto end = std::end(uids);
        // A large group takes each lock once per batch of members rather than twice per member,
        // and a batch is short enough that a log-in waiting for the write lock is not held up.
        while (next != end) {
            ids.clear();
            {
                const zt::ReaderLock lock(uids_lock_);
                for (size_t n = 0; next != end && n < kLookupBatch; ++next, ++n)
                    if (const auto found = uids_.find(*next); found != uids_.end())
                        ids.insert(ids.end(), found->second.begin(), found->second.end());
            }
            append_active(ids, uid, conn_id, out);
        }
        return out;
    }
    void touch(uint32_t uid, uint32_t conn_id);
    bool active_within(uint32_t uid, int64_t window_ms) const;
    void expire(int64_t idle_ms);

    // A node is active while its socket is open and its last activity is within the window.
    static bool is_active(const tag_user_node& node);

  private:
    static constexpr size_t kLookupBatch = 64;

    // Appends the active nodes of the connection ids, leaving out uid's node on conn_id.
    void append_active(const std::vector<uint32_t>& ids, uint32_t uid, uint32_t conn_id,
                       std::vector<UserNodePtr>& out) const;

    // Three locks, never nested.
    mutable zt::SharedMutex conns_lock_;
    std::unordered_map<uint32_t, UserNodePtr> conns_ GUARDED_BY(conns_lock_);
    mutable zt::SharedMutex uids_lock_;
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> uids_ GUARDED_BY(uids_lock_);
    mutable zt::SharedMutex friends_lock_;
    std::unordered_map<uint32_t, FriendNodePtr> friends_ GUARDED_BY(friends_lock_);
    RemovalCallback removal_callback_;
    StateCallback state_callback_;
    std::atomic<uint64_t> next_stamp_{1};
};
