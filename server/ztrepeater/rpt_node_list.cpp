/*
 * Keeps the registered connections in two maps keyed by identifier, servers_ and clients_, guarded
 * by lock_, and coordinates the threads that use each node. Register adds a connection and, in one
 * locked step, either pairs it with the entry of the same identifier in the other map or marks it
 * busy for a waiting thread. The waiting thread polls Check_wait; once paired it clears busy and
 * signals handoff_, and the partner's relay thread, blocked in Wait_handoff, then takes over the
 * sockets. Each node's eventfd wakes its waiting thread on pairing, claim or expiry, and the
 * list's own thread sweeps unpaired nodes every sweep_ms.
 */
#include "ztrepeater/rpt_node_list.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ztrepeater/rpt_timing.h"
#include "ztrepeater/ztrepeater.h"

// Only the wake eventfd is closed here; the sockets are closed by the waiting thread, the relay or
// Sweep.
tag_vnc_node::~tag_vnc_node() {
    if (wake_fd >= 0) close(wake_fd);
}

Trpt_node_list::~Trpt_node_list() {
    Clean_list();
}

// Adding 1 to the eventfd counter makes it readable, so the waiting thread's poll returns; the
// write result is ignored because a counter that is already nonzero wakes the poll just as well.
void Trpt_node_list::wake(const tag_vnc_node& node) {
    if (node.wake_fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(node.wake_fd, &one, sizeof(one));
}

// A taken identifier returns the stored node with created false, which Register refuses. If the
// newcomer comes from another IP, the stored node is also marked kClaimedElsewhere and woken, so
// its waiting thread ends at its next Check_wait; its key is unchanged so it can still be removed.
rpt_node_ptr Trpt_node_list::add_locked(node_map& map, const tag_vnc_node& tmpl, bool is_server,
                                        bool* created) {
    if (created != nullptr) *created = false;
    const auto found = map.find(tmpl.id);
    if (found != map.end()) {
        tag_vnc_node& stored = *found->second;
        if (std::strncmp(stored.ip, tmpl.ip, sizeof(stored.ip)) != 0) {
            stored.id = tag_vnc_node::kClaimedElsewhere;
            wake(stored);
        }
        return found->second;
    }
    auto node = std::make_shared<tag_vnc_node>();
    node->id = tmpl.id;
    node->key = tmpl.id;
    node->viewer_in = tmpl.viewer_in;
    node->viewer_out = tmpl.viewer_out;
    node->sock = tmpl.sock;
    std::memcpy(node->ip, tmpl.ip, sizeof(node->ip));
    // The copied address is always terminated, whatever the template holds.
    node->ip[sizeof(node->ip) - 1] = '\0';
    node->is_server = is_server;
    // Start of the node's age, which Sweep compares with expiry_ms.
    node->tick = SteadyTickCount();
    // On failure wake_fd stays -1; wake then does nothing and the waiting loop polls only the
    // socket.
    node->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The find above missed under the same lock, so the insert succeeds and created is set.
    if (map.emplace(tmpl.id, node).second) {
        std::printf("ok");
        if (created != nullptr) *created = true;
    }
    return node;
}

rpt_node_ptr Trpt_node_list::Add_server(const tag_vnc_node& tmpl, bool* created) {
    const zt::MutexLock lock(lock_);
    return add_locked(servers_, tmpl, true, created);
}

rpt_node_ptr Trpt_node_list::Add_client(const tag_vnc_node& tmpl, bool* created) {
    const zt::MutexLock lock(lock_);
    return add_locked(clients_, tmpl, false, created);
}

// Returns a shared pointer, so the node stays alive for the caller after it leaves the map.
rpt_node_ptr Trpt_node_list::Find_server(int64_t id) {
    const zt::MutexLock lock(lock_);
    const auto it = servers_.find(id);
    return it == servers_.end() ? nullptr : it->second;
}

rpt_node_ptr Trpt_node_list::Find_client(int64_t id) {
    const zt::MutexLock lock(lock_);
    const auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
}

void Trpt_node_list::Remove_node(int64_t id, bool server) {
    const zt::MutexLock lock(lock_);
    (server ? servers_ : clients_).erase(id);
}

// Removes only while the map still holds this very node, so a late removal of node A never erases
// a node B registered later under the same key.
bool Trpt_node_list::remove_locked(const rpt_node_ptr& node) {
    if (!node) return false;
    node_map& map = node->is_server ? servers_ : clients_;
    const auto it = map.find(node->key);
    if (it == map.end() || it->second != node) return false;
    map.erase(it);
    return true;
}

bool Trpt_node_list::Remove_node(const rpt_node_ptr& node) {
    const zt::MutexLock lock(lock_);
    return remove_locked(node);
}

void Trpt_node_list::Clean_list() {
    const zt::MutexLock lock(lock_);
    // Paired nodes point at each other; break the links so that dropping them frees them.
    for (node_map* map : {&servers_, &clients_}) {
        for (auto& entry : *map) entry.second->peer.reset();
    }
    servers_.clear();
    clients_.clear();
}

size_t Trpt_node_list::Server_count() {
    const zt::MutexLock lock(lock_);
    return servers_.size();
}

size_t Trpt_node_list::Client_count() {
    const zt::MutexLock lock(lock_);
    return clients_.size();
}

// cleanup_ is set before the thread starts and cleared before it is stopped, so the loop sees the
// change within one 100 ms sleep.
void Trpt_node_list::Start_cleaupthread() {
    cleanup_ = true;
    Start();
}

void Trpt_node_list::Stop_cleaupthread() {
    cleanup_ = false;
    Stop();
}

// Ages use unsigned subtraction, so a wrapped tick still gives the right age, e.g. now 5 and tick
// 0xFFFFFFFB give 10. Paired nodes and id 0 are never swept. A busy node is shut down and woken
// but stays listed until its waiting thread removes it through Finish_wait; any other expired node
// is closed and erased here.
size_t Trpt_node_list::Sweep(uint32_t now, uint32_t max_age) {
    const zt::MutexLock lock(lock_);
    size_t hit = 0;
    for (node_map* map : {&servers_, &clients_}) {
        for (auto it = map->begin(); it != map->end();) {
            tag_vnc_node& node = *it->second;
            const uint32_t age = now - node.tick.load();
            if (age <= max_age || node.paired || node.id == 0) {
                ++it;
                continue;
            }
            ++hit;
            if (node.busy) {
                // Its waiting thread still reads the socket: make it end, it closes the socket itself.
                shutdown(node.sock, SHUT_RDWR);
                wake(node);
                ++it;
                continue;
            }
            if (node.sock >= 0) {
                shutdown(node.sock, SHUT_WR);
                close(node.sock);
            }
            it = map->erase(it);
        }
    }
    return hit;
}

void Trpt_node_list::virtual_thread_proc() {
    const Trpt_timing& timing = rpt_timing();
    while (cleanup_) {
        Sweep(SteadyTickCount(), timing.expiry_ms);
        // Sleeps sweep_ms in steps of at most 100 ms so a stop is seen quickly; sweep_ms 250 gives
        // 3 steps of 100 ms, sweep_ms 50 one step of 50 ms.
        const uint32_t steps = timing.sweep_ms / 100 + 1;
        for (uint32_t i = 0; i < steps; ++i) {
            if (!cleanup_) return;
            Sleep(timing.sweep_ms < 100 ? timing.sweep_ms : 100);
        }
    }
}

// A duplicate gets refused with a null node. A partner must be unpaired and still carry the same
// identifier, which a node marked kClaimedElsewhere does not. The arriving node takes the sockets
// it lacks from the partner, and the wake lets the partner's waiting thread see the pairing.
// Otherwise busy is set before the lock drops, so Sweep cannot close the socket from under the
// waiting thread.
Trpt_node_list::Registration Trpt_node_list::Register(const tag_vnc_node& tmpl, Trpt_mode_agent* owner) {
    const zt::MutexLock lock(lock_);
    Registration reg;
    bool created = false;
    const bool is_server = tmpl.is_server;
    reg.node = add_locked(is_server ? servers_ : clients_, tmpl, is_server, &created);
    if (!created) {
        reg.node = nullptr;
        return reg;
    }
    const rpt_node_ptr& arriving = reg.node;
    node_map& others = is_server ? clients_ : servers_;
    const auto it = others.find(arriving->id);
    if (it != others.end() && !it->second->paired && it->second->id == arriving->id) {
        const rpt_node_ptr& waiting = it->second;
        waiting->paired = true;
        waiting->peer = arriving;
        arriving->paired = true;
        arriving->peer = waiting;
        arriving->owner = owner;
        if (is_server) {
            arriving->viewer_in = waiting->viewer_in;
            arriving->viewer_out = waiting->viewer_out;
        } else {
            arriving->sock = waiting->sock;
        }
        wake(*waiting);
        reg.outcome = Outcome::paired;
        reg.partner = waiting;
        return reg;
    }
    arriving->busy = true;
    arriving->owner = owner;
    reg.outcome = Outcome::waiting;
    return reg;
}

// On pairing busy is cleared and handoff_ notified, releasing the partner's relay from
// Wait_handoff; the waiting thread must then leave the socket alone. ended when the agent is
// inactive or the node was claimed elsewhere.
Trpt_node_list::Wait_state Trpt_node_list::Check_wait(const rpt_node_ptr& node, bool active) {
    zt::MutexLock lock(lock_);
    if (node->paired) {
        node->busy = false;
        handoff_.notify_all();
        return Wait_state::paired;
    }
    if (!active || node->id == tag_vnc_node::kClaimedElsewhere) return Wait_state::ended;
    return Wait_state::waiting;
}

// busy is cleared in every case; false when the node was paired after the last Check_wait, and the
// node then stays listed for the relay.
bool Trpt_node_list::Finish_wait(const rpt_node_ptr& node) {
    const zt::MutexLock lock(lock_);
    node->busy = false;
    handoff_.notify_all();
    if (node->paired) return false;
    remove_locked(node);
    return true;
}

void Trpt_node_list::Wait_handoff(const rpt_node_ptr& partner) {
    const zt::MutexLock lock(lock_);
    while (partner->busy) handoff_.wait(lock_);
}

// Both nodes leave the list and their mutual peer links are cut, so the two shared pointers no
// longer keep each other alive.
void Trpt_node_list::Finish_relay(const rpt_node_ptr& node) {
    const zt::MutexLock lock(lock_);
    remove_locked(node);
    if (node->peer) {
        remove_locked(node->peer);
        node->peer->peer.reset();
        node->peer.reset();
    }
}
