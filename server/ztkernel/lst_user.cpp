/*
 * Keeps the online list as two maps under separate locks: connection id to user node, and uid to
 * the set of its connection ids. A third map holds each uid's friend set, and each set has its own
 * mutex. Every log-in and state change takes a stamp from one shared counter, so a uid's state is
 * read from whichever of its nodes has the highest stamp. Lookups by uid copy the id set under one
 * lock and then resolve nodes under the other, skipping ids whose node has already gone. expire()
 * removes idle connections through take() and reports them through the callbacks.
 */
#include "ztkernel/lst_user.h"

#include "ztkernel/kernel_timers.h"
#include "ztkernel/steady_time.h"

namespace {
// True once at least span_ms has passed since the last activity: last_active 1000, now 1500 and
// span 500 give 500 >= 500, so the connection is idle.
bool idle_for(const ClientContext& conn, int64_t now, int64_t span_ms) {
    return now - conn.last_active >= span_ms;
}
}  // namespace

// A node without a connection is never active, because && stops before the connection is read; the
// window is read from the kernel timers on each call.
bool Tlst_user::is_active(const tag_user_node& node) {
    return node.conn && node.conn->is_open() &&
           !idle_for(*node.conn, steady_now_ms(), kernel_timers().active_window_ms);
}

void Tlst_user::add(const UserNodePtr& node, uint32_t conn_id) {
    // Connection id 0 and a null node are ignored, so 0 never becomes a key of either map.
    if (conn_id == 0 || !node) return;
    // The log-in counts as activity, so an old last_active cannot get a fresh node swept by
    // expire().
    if (node->conn) node->conn->last_active = steady_now_ms();
    // Not shared yet: nobody reads the stamp before the node is stored.
    node->stamp = next_stamp_++;
    // The uid's set first: a remove() racing in between then leaves at worst a connection entry,
    // which the idle sweep finds, never an id in the set that nothing would ever take out.
    {
        const zt::WriterLock lock(uids_lock_);
        uids_[node->uid].insert(conn_id);
    }
    UserNodePtr previous;
    {
        const zt::WriterLock lock(conns_lock_);
        // operator[] creates the slot for a new connection; a node already there for this
        // connection is moved out and replaced.
        auto& slot = conns_[conn_id];
        previous = std::move(slot);
        slot = node;
    }
    // A connection that logs in as another uid leaves the old uid's set, and that set is erased
    // once empty so that is_online() keeps meaning at least one connection. For the same uid,
    // nothing more is needed.
    if (previous && previous->uid != node->uid) {
        const zt::WriterLock lock(uids_lock_);
        const auto it = uids_.find(previous->uid);
        if (it != uids_.end()) {
            it->second.erase(conn_id);
            if (it->second.empty()) uids_.erase(it);
        }
    }
}

Tlst_user::Removal Tlst_user::take(uint32_t conn_id, bool drop) {
    UserNodePtr node;
    uint8_t gone_state = 0;
    uint64_t gone_stamp = 0;
    {
        const zt::WriterLock lock(conns_lock_);
        const auto it = conns_.find(conn_id);
        // An unknown connection yields a Removal with uid 0.
        if (it == conns_.end()) return {};
        node = std::move(it->second);
        conns_.erase(it);
        gone_state = node->state;
        gone_stamp = node->stamp;
    }
    Removal out;
    out.uid = node->uid;
    {
        const zt::WriterLock lock(uids_lock_);
        const auto it = uids_.find(node->uid);
        if (it != uids_.end()) {
            it->second.erase(conn_id);
            if (it->second.empty()) {
                uids_.erase(it);
                // Only the call that empties the set sets last, so concurrent removals of one
                // uid's connections report the uid once.
                out.last = true;
            }
        }
    }
    if (out.last) {
        if (drop) drop_friends(node->uid);
        return out;
    }
    // The node written last decides the user's state: when that one went, the next one does.
    std::optional<uint64_t> newest_stamp;
    std::optional<uint8_t> newest_state;
    for (const auto& other : nodes_of(node->uid)) {
        const zt::ReaderLock lock(conns_lock_);
        if (!newest_stamp || other->stamp > *newest_stamp) {
            newest_stamp = other->stamp;
            newest_state = other->state;
        }
    }
    // This is reported only when the removed node was newer than every remaining one and the
    // states differ. For example, a remaining node with stamp 5 and state 1 and a removed node
    // with stamp 7 and state 2 give changed_state 1. A remaining stamp of 9 gives nothing.
    if (newest_stamp && *newest_stamp < gone_stamp && *newest_state != gone_state)
        out.changed_state = newest_state;
    return out;
}

std::optional<uint8_t> Tlst_user::state_of(uint32_t uid) const {
    std::optional<uint64_t> newest_stamp;
    std::optional<uint8_t> state;
    for (const auto& node : nodes_of(uid)) {
        const zt::ReaderLock lock(conns_lock_);
        // Only a strictly greater stamp replaces the pick, so among equal stamps the first node
        // seen is kept.
        if (!newest_stamp || node->stamp > *newest_stamp) {
            newest_stamp = node->stamp;
            state = node->state;
        }
    }
    return state;
}

// The id set is copied and the uid lock released before the connection lock is taken, which keeps
// the locks from nesting; an id whose node left in between is skipped.
std::vector<UserNodePtr> Tlst_user::nodes_of(uint32_t uid) const {
    std::vector<uint32_t> ids;
    {
        const zt::ReaderLock lock(uids_lock_);
        const auto it = uids_.find(uid);
        if (it == uids_.end()) return {};
        ids.assign(it->second.begin(), it->second.end());
    }
    std::vector<UserNodePtr> out;
    const zt::ReaderLock lock(conns_lock_);
    for (const uint32_t id : ids)
        if (const auto it = conns_.find(id); it != conns_.end()) out.push_back(it->second);
    return out;
}

void Tlst_user::append_active(const std::vector<uint32_t>& ids, uint32_t uid, uint32_t conn_id,
                              std::vector<UserNodePtr>& out) const {
    const zt::ReaderLock lock(conns_lock_);
    for (const uint32_t id : ids) {
        const auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        const UserNodePtr& node = it->second;
        // Only the node matching both uid and connection is left out, so the sender's other
        // connections still receive; conn_id 0 excludes nothing.
        if (is_active(*node) && !(conn_id != 0 && node->uid == uid && node->conn->id == conn_id))
            out.push_back(node);
    }
}

void Tlst_user::set_state(uint32_t uid, uint8_t state) {
    std::vector<uint32_t> ids;
    {
        const zt::ReaderLock lock(uids_lock_);
        const auto it = uids_.find(uid);
        if (it == uids_.end()) return;
        ids.assign(it->second.begin(), it->second.end());
    }
    const zt::WriterLock lock(conns_lock_);
    // All of the uid's nodes share one stamp, taken under the write lock, so whichever of them is
    // later read as newest carries this state.
    const uint64_t stamp = next_stamp_++;
    for (const uint32_t id : ids) {
        if (const auto it = conns_.find(id); it != conns_.end()) {
            it->second->state = state;
            it->second->stamp = stamp;
        }
    }
}

bool Tlst_user::is_online(uint32_t uid) const {
    const zt::ReaderLock lock(uids_lock_);
    return uids_.count(uid) != 0;
}

bool Tlst_user::holds(uint32_t conn_id, uint32_t uid) const {
    const zt::ReaderLock lock(conns_lock_);
    const auto it = conns_.find(conn_id);
    return it != conns_.end() && it->second->uid == uid;
}

std::vector<std::pair<uint32_t, uint8_t>> Tlst_user::online_states() const {
    // A change sets every node of the uid, a log-in only its own: the node stamped last holds the
    // state written last, also when an earlier connection logged in again.
    std::unordered_map<uint32_t, std::pair<uint64_t, uint8_t>> newest;
    {
        const zt::ReaderLock lock(conns_lock_);
        for (const auto& [id, node] : conns_) {
            // The first node seen for a uid is kept, and a later node replaces it only when its
            // stamp is strictly greater.
            auto [it, fresh] = newest.try_emplace(node->uid, node->stamp, node->state);
            if (!fresh && node->stamp > it->second.first) it->second = {node->stamp, node->state};
        }
    }
    std::vector<std::pair<uint32_t, uint8_t>> out;
    out.reserve(newest.size());
    for (const auto& [uid, entry] : newest) out.emplace_back(uid, entry.second);
    return out;
}

FriendNodePtr Tlst_user::friend_node(uint32_t uid) {
    {
        const zt::ReaderLock lock(friends_lock_);
        // Fast path under the shared lock; the write lock is taken only when the uid has no entry
        // yet.
        if (const auto it = friends_.find(uid); it != friends_.end()) return it->second;
    }
    const zt::WriterLock lock(friends_lock_);
    auto& slot = friends_[uid];
    // Another thread may have created the entry between the two locks, so an existing one is kept.
    if (!slot) slot = std::make_shared<tag_friend_node>();
    return slot;
}

void Tlst_user::set_friends(uint32_t uid, const std::vector<uint32_t>& uids) {
    const FriendNodePtr node = friend_node(uid);
    // The set is replaced under its own mutex, without holding the friends map lock.
    const zt::MutexLock lock(node->mutex);
    node->uids.clear();
    node->uids.insert(uids.begin(), uids.end());
}

void Tlst_user::update_friend(uint32_t uid, uint32_t friend_uid, bool add) {
    const FriendNodePtr node = friend_node(uid);
    const zt::MutexLock lock(node->mutex);
    if (add)
        node->uids.insert(friend_uid);
    else
        node->uids.erase(friend_uid);
}

std::unordered_set<uint32_t> Tlst_user::friends_of(uint32_t uid) {
    FriendNodePtr node;
    {
        const zt::ReaderLock lock(friends_lock_);
        const auto it = friends_.find(uid);
        // This does not go through friend_node(), so asking about a uid never creates its entry.
        if (it == friends_.end()) return {};
        node = it->second;
    }
    const zt::MutexLock lock(node->mutex);
    return node->uids;
}

void Tlst_user::drop_friends(uint32_t uid) {
    const zt::WriterLock lock(friends_lock_);
    friends_.erase(uid);
}

std::vector<UserNodePtr> Tlst_user::active_except(uint32_t conn_id) const {
    std::vector<UserNodePtr> out;
    const zt::ReaderLock lock(conns_lock_);
    for (const auto& [id, node] : conns_)
        if (is_active(*node) && !(conn_id != 0 && node->conn->id == conn_id)) out.push_back(node);
    return out;
}

void Tlst_user::touch(uint32_t uid, uint32_t conn_id) {
    for (const auto& node : nodes_of(uid)) {
        // Only the named connection is stamped, so the uid's other connections keep their own idle
        // times.
        if (node->conn && node->conn->id == conn_id) {
            node->conn->last_active = steady_now_ms();
            return;
        }
    }
}

bool Tlst_user::active_within(uint32_t uid, int64_t window_ms) const {
    const int64_t now = steady_now_ms();
    for (const auto& node : nodes_of(uid))
        if (node->conn && node->conn->is_open() && !idle_for(*node->conn, now, window_ms)) return true;
    return false;
}

void Tlst_user::expire(int64_t idle_ms) {
    std::vector<uint32_t> stale;
    {
        const int64_t now = steady_now_ms();
        const zt::ReaderLock lock(conns_lock_);
        // Stale ids are gathered under the shared lock and removed afterwards, because take()
        // needs the write lock.
        for (const auto& [id, node] : conns_)
            if (node->conn && idle_for(*node->conn, now, idle_ms)) stale.push_back(id);
    }
    for (const uint32_t id : stale) {
        // Only the removal that emptied the uid's set reports it, so one user goes offline once;
        // the uid is the removed node's, which a log-in may have changed since the scan.
        const Removal gone = take(id, false);
        // Here 0 means the connection was already off the list.
        if (gone.uid == 0) continue;
        if (!gone.last) {
            if (gone.changed_state && state_callback_) state_callback_(gone.uid, *gone.changed_state);
            continue;
        }
        const uint32_t uid = gone.uid;
        if (removal_callback_) removal_callback_(uid);
        // Friends are kept when a log-in has brought the uid back since take(), which is why
        // take() was told not to drop them.
        if (!is_online(uid)) drop_friends(uid);
    }
}
