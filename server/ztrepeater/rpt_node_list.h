// Registry of the connections that announced an identifier: desktop servers and viewers waiting for
// their partner, and the pairs being relayed. Its own thread drops nodes that waited too long.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "common/sys_thread.h"

class Trpt_mode_agent;

// One connection. Pairing fields (id, paired, busy, peer, sock, viewer_in, viewer_out, owner) are
// guarded by the node list's lock; buffer and buffered belong to the waiting thread while busy is set.
struct tag_vnc_node {
    static constexpr int64_t kClaimedElsewhere = 999999999;
    static constexpr int kBufferSize = 1024;

    tag_vnc_node() = default;
    ~tag_vnc_node();
    tag_vnc_node(const tag_vnc_node&) = delete;
    tag_vnc_node& operator=(const tag_vnc_node&) = delete;

    int64_t id = 0;
    bool paired = false;
    bool busy = false;
    bool is_server = false;
    std::shared_ptr<tag_vnc_node> peer;
    int viewer_in = -1;
    int viewer_out = -1;
    int sock = -1;
    std::atomic<uint32_t> tick{0};
    int buffered = 0;
    std::array<char, kBufferSize> buffer{};
    char ip[16] = {};
    Trpt_mode_agent* owner = nullptr;

    int64_t key = 0;   // the map key, which stays when id is marked as claimed elsewhere
    int wake_fd = -1;  // eventfd through which a waiting thread learns of pairing or expiry
};

using rpt_node_ptr = std::shared_ptr<tag_vnc_node>;

class Trpt_node_list : public Tsys_thread {
  public:
    enum class Outcome { refused, waiting, paired };
    struct Registration {
        Outcome outcome = Outcome::refused;
        rpt_node_ptr node;     // the node of the new connection
        rpt_node_ptr partner;  // the waiting node it was paired with
    };

    Trpt_node_list() = default;
    ~Trpt_node_list() override;

    rpt_node_ptr Add_server(const tag_vnc_node& tmpl, bool* created = nullptr);
    rpt_node_ptr Add_client(const tag_vnc_node& tmpl, bool* created = nullptr);
    rpt_node_ptr Find_server(int64_t id);
    rpt_node_ptr Find_client(int64_t id);
    void Remove_node(int64_t id, bool server);
    // Removes the node only while it is still the one registered under its key.
    bool Remove_node(const rpt_node_ptr& node);
    void Clean_list();
    size_t Server_count();
    size_t Client_count();

    void Start_cleaupthread();
    void Stop_cleaupthread();
    // One sweep at time now: drops unpaired nodes older than max_age ms. A node that a waiting thread
    // serves is only shut down, so that thread ends it and closes its socket. Returns the nodes hit.
    size_t Sweep(uint32_t now, uint32_t max_age);

    // Adds a new connection and, in the same locked step, pairs it with a waiting partner of the same
    // identifier or marks it as waiting (busy). A connection whose identifier is taken is refused.
    Registration Register(const tag_vnc_node& tmpl, Trpt_mode_agent* owner);

    // Waiting thread: the pairing state of its node. When paired, hands the node over (busy cleared).
    enum class Wait_state { waiting, paired, ended };
    Wait_state Check_wait(const rpt_node_ptr& node, bool active);
    // Waiting thread at its end: true when the node left the list and the socket is the thread's to
    // close; false when the node was paired meanwhile and the socket now belongs to the relay.
    bool Finish_wait(const rpt_node_ptr& node);
    // Relay thread: waits until the waiting thread of the partner has let go of it.
    void Wait_handoff(const rpt_node_ptr& partner);
    // Relay thread at its end: both nodes leave the list.
    void Finish_relay(const rpt_node_ptr& node);

  protected:
    void virtual_thread_proc() override;

  private:
    using node_map = std::map<int64_t, rpt_node_ptr>;
    rpt_node_ptr add_locked(node_map& map, const tag_vnc_node& tmpl, bool is_server, bool* created)
        REQUIRES(lock_);
    bool remove_locked(const rpt_node_ptr& node) REQUIRES(lock_);
    static void wake(const tag_vnc_node& node);

    std::atomic<bool> cleanup_{false};
    zt::Mutex lock_;
    node_map servers_ GUARDED_BY(lock_);
    node_map clients_ GUARDED_BY(lock_);
    zt::CondVar handoff_;
};
