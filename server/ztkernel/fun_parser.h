// The kernel's command dispatcher: every accepted frame arrives here with its connection, and
// every reported close. It logs users and ztlogin servers in, publishes presence, relays
// messages and passes user, department and group changes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "ztkernel/client_context.h"
#include "ztkernel/lst_user.h"
#include "ztkernel/presence_journal.h"

using FrameView = std::span<const uint8_t>;

class Tfun_parser {
  public:
    Tfun_parser();

    void set_server_key(std::optional<std::string> key);
    void set_mode(uint8_t runmode);
    // The file that outlives a crash with the users whose presence rows may exist.
    void open_presence_journal(const std::string& path);

    void dispatch(const char* frame, int32_t size, const ConnectionPtr& conn);
    void on_disconnect(uint32_t id, uint32_t uid, uint32_t login_value, uint32_t server_pid);

    // Send operations shared by the handlers.
    void send_to_active(FrameView frame, uint32_t skip_id);
    void notify_friends(uint32_t uid, FrameView frame, uint32_t skip_id);
    void forward_to_worker(FrameView frame);
    // A frame that writes the uid's presence row: sent at once to the presence worker, in the
    // order of these calls and of the offline notices. The caller changes the online list under
    // the same lock, so that the rows are written in the order of the list's writes.
    void forward_presence_locked(uint32_t uid, FrameView frame) REQUIRES(presence_mutex_);
    // The offline notice of the uid, numbered in the presence worker's term; the uid stays in the
    // journal until the worker confirms it. A uid that is online again by now gets its state as a
    // presence change instead, and that state is returned.
    std::optional<uint8_t> forward_offline(uint32_t uid);
    // The state the online list holds for the uid now, as a presence change.
    void forward_current_state(uint32_t uid);
    void send_state_locked(uint32_t uid, uint8_t state) REQUIRES(presence_mutex_);
    // Makes the first live ztlogin connection the presence worker; a new one is first told the
    // whole online list and the users to take offline.
    void check_presence_worker();
    void publish_state(uint32_t uid, uint8_t state, uint32_t skip_id);
    void user_offline(uint32_t uid, uint32_t conn_id);
    // The connection that held the user's state is gone and its other devices carry another one.
    void user_state_left(uint32_t uid, uint8_t state, uint32_t conn_id);
    // Office mode's presence batch: [u16 count][count x (u32 uid, u8 state)].
    void broadcast_states(const char* list, int size);

  private:
    struct PeerSlot {
        ConnectionPtr conn;
        uint32_t id = 0;
    };

    // Log-in, presence and peers.
    void on_test(FrameView frame, const ConnectionPtr& conn);
    void on_login(FrameView frame, const ConnectionPtr& conn);
    void on_heartbeat(FrameView frame, const ConnectionPtr& conn);
    void on_friend_init(FrameView frame);
    void on_friend_update(FrameView frame);
    void on_presence_ack(FrameView frame, const ConnectionPtr& conn);

    // Relays.
    bool relay_to_user(uint32_t send_uid, uint32_t recv_uid, FrameView frame, uint32_t skip_id);
    void relay_to_group(uint32_t gid, uint32_t send_uid, uint32_t skip_id, FrameView frame);
    void request_group_members(uint32_t gid, FrameView frame, uint32_t send_uid, uint32_t skip_id,
                               bool deliver);
    void on_data(FrameView frame, const ConnectionPtr& conn);
    void on_data_bridge(FrameView frame);
    void on_group_members(FrameView frame);
    void on_status_report(FrameView frame, const ConnectionPtr& conn);
    void on_market_request(FrameView frame, const ConnectionPtr& conn);
    void on_market_response(FrameView frame);

    // Synchronisation.
    void on_user_sync(FrameView frame, const ConnectionPtr& conn);
    void on_dept_notify(FrameView frame, const ConnectionPtr& conn);
    void on_group_sync(FrameView frame, const ConnectionPtr& conn);

    // Takes the user node of the connection off the list as its close does: the offline notice
    // and state 7 go out when that was the user's last connection.
    void drop_user_conn(uint32_t conn_id);

    ConnectionPtr presence_worker() REQUIRES(presence_mutex_);
    void resync_presence(const ConnectionPtr& worker) REQUIRES(presence_mutex_);

    bool key_matches(const char* key_field) const;
    bool is_peer_d(const ConnectionPtr& conn);
    void forward_to_peer_f(FrameView frame);
    // Frames that change stored state for a user: a user connection may only name itself.
    bool may_act_for(const ConnectionPtr& conn, uint32_t uid);

    uint8_t runmode_ = 0;
    std::optional<std::string> server_key_;
    std::atomic<uint32_t> msg_counter_{1000};
    zt::Mutex peers_mutex_;
    PeerSlot peer_f_ GUARDED_BY(peers_mutex_);
    PeerSlot peer_d_ GUARDED_BY(peers_mutex_);
    // Every presence row write goes through one ztlogin connection under this lock, so the rows
    // are written in the order the changes were made, and a new presence worker can be told the
    // whole state without a change slipping in between.
    zt::Mutex presence_mutex_;
    PresenceJournal journal_ GUARDED_BY(presence_mutex_);
    uint32_t presence_worker_id_ GUARDED_BY(presence_mutex_) = 0;
    // Each presence worker gets a term of its own, and the offline notices sent to it are numbered
    // from 1 within the term: a confirmation names the notice it answers. A new instance starts
    // from a random term, so that a confirmation meant for an earlier one is not taken for its own.
    uint32_t presence_term_ GUARDED_BY(presence_mutex_) = 0;
    uint32_t offline_seq_ GUARDED_BY(presence_mutex_) = 0;
};

// Hands one complete frame to the server for the connection.
void send_to_conn(const ConnectionPtr& conn, FrameView frame);
void send_to_nodes(const std::vector<UserNodePtr>& nodes, FrameView frame);
