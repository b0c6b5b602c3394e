#include "ztkernel/fun_parser.h"

#include <algorithm>
#include <iostream>
#include <random>
#include <unordered_set>
#include <vector>

#include "protocol/ptl_protocol.h"
#include "ztkernel/epoll_server.h"
#include "ztkernel/kernel_globals.h"
#include "ztkernel/lst_worker.h"
#include "ztkernel/output_batch.h"
#include "ztkernel/sta_cache.h"

namespace {

constexpr uint8_t kOfflineState = 7;
// The most entries a broadcast_state frame of 8192 bytes holds.
constexpr size_t kBatchEntriesPerFrame = 1634;

FrameView view_of(Tptl_put& writer) {
    writer.Done();
    return writer.GetFrame();
}

void broadcast_states_callback(const char* list, int size, void* context) {
    static_cast<Tfun_parser*>(context)->broadcast_states(list, size);
}

}  // namespace

void send_to_conn(const ConnectionPtr& conn, FrameView frame) {
    if (output_batch::hold(conn, frame)) return;
    if (g_epoll_server != nullptr && conn)
        g_epoll_server->SendData(conn, reinterpret_cast<const char*>(frame.data()), frame.size());
}

// Past the run's held-back output: for frames whose order among all threads counts.
void send_now(const ConnectionPtr& conn, FrameView frame) {
    if (g_epoll_server != nullptr && conn)
        g_epoll_server->SendData(conn, reinterpret_cast<const char*>(frame.data()), frame.size());
}

void send_to_nodes(const std::vector<UserNodePtr>& nodes, FrameView frame) {
    for (const auto& node : nodes) send_to_conn(node->conn, frame);
}

Tfun_parser::Tfun_parser() : presence_term_(std::random_device{}()) {
    g_lst_user->set_removal_callback([this](uint32_t uid) { user_offline(uid, 0); });
    g_lst_user->set_state_callback([this](uint32_t uid, uint8_t state) { user_state_left(uid, state, 0); });
}

void Tfun_parser::set_server_key(std::optional<std::string> key) {
    if (!key)
        std::cerr << "Warning: no valid server_key in [security] of ./config/server.ini; "
                     "no ztlogin server can log in"
                  << std::endl;
    server_key_ = std::move(key);
}

void Tfun_parser::set_mode(uint8_t runmode) {
    runmode_ = runmode;
    if (runmode_ == 0) {
        g_sta_cache->set_callback(&broadcast_states_callback, this);
        g_sta_cache->start_check_thread();
    }
}

void Tfun_parser::open_presence_journal(const std::string& path) {
    const zt::MutexLock lock(presence_mutex_);
    journal_.open(path);
}

void Tfun_parser::dispatch(const char* data, int32_t size, const ConnectionPtr& conn) {
    if (data == nullptr || size <= 0 || !conn) return;
    const FrameView frame(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    const bool from_server = conn->server_pid != 0;
    switch (ptl_frame_command(frame.data(), frame.size())) {
        case ptl_cmd::test:
            return on_test(frame, conn);
        case ptl_cmd::login_fast:
            return on_login(frame, conn);
        case ptl_cmd::heartbeat:
            return on_heartbeat(frame, conn);
        case ptl_cmd::sync_user:
            return on_user_sync(frame, conn);
        case ptl_cmd::sync_group:
            return on_group_sync(frame, conn);
        case ptl_cmd::dept_notify:
            return on_dept_notify(frame, conn);
        case ptl_cmd::market_request:
            return on_market_request(frame, conn);
        case ptl_cmd::market_response:
            return on_market_response(frame);
        case ptl_cmd::message_status_report:
            return on_status_report(frame, conn);
        case ptl_cmd::data_server:
            if (from_server) on_data(frame, conn);
            return;
        case ptl_cmd::data_bridge:
            if (from_server) on_data_bridge(frame);
            return;
        case ptl_cmd::load_group_member_ret:
            if (from_server) on_group_members(frame);
            return;
        case ptl_cmd::friend_init:
            if (from_server) on_friend_init(frame);
            return;
        case ptl_cmd::friend_update:
            if (from_server) on_friend_update(frame);
            return;
        case ptl_cmd::presence_ack:
            if (from_server) on_presence_ack(frame, conn);
            return;
        default:
            return;
    }
}

void Tfun_parser::on_test(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_test_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    Tptl_imp_test_pack out(ptl_cmd::test, 128);
    out.reply = 1;
    out.pack();
    send_to_conn(conn, view_of(out));
    if (in.kind == Tptl_imp_test::kind_peer_f) {
        const zt::MutexLock lock(peers_mutex_);
        peer_f_ = {conn, conn->id};
    }
}

bool Tfun_parser::key_matches(const char* key_field) const {
    if (!server_key_) return false;
    // The digits and the terminator, compared in full whatever differs first.
    const std::string& key = *server_key_;
    unsigned diff = 0;
    for (size_t i = 0; i <= key.size(); ++i)
        diff |= static_cast<unsigned char>(key_field[i]) ^ static_cast<unsigned char>(key.c_str()[i]);
    return diff == 0;
}

void Tfun_parser::on_login(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_login_fast_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    if (in.kind == Tptl_imp_login_fast::kind_server) {
        if (!key_matches(in.key)) {
            // Only this side can tell the operator why the server's link never comes up.
            if (!conn->refusal_logged.exchange(true)) {
                std::cerr << "Refused the log-in of a ztlogin server from " << conn->peer_ip << ":"
                          << conn->peer_port
                          << (server_key_ ? ": its server key is not server_key of [security] in "
                                            "./config/server.ini"
                                          : ": no valid server_key in [security] of ./config/server.ini")
                          << std::endl;
            }
            return;
        }
        conn->server_pid = in.uid;
        g_lst_worker->add_worker(conn);
        check_presence_worker();
        return;
    }
    if (in.kind == Tptl_imp_login_fast::kind_peer) {
        const zt::MutexLock lock(peers_mutex_);
        peer_d_ = {conn, conn->id};
        return;
    }
    // Uid 0 names nobody: its close would take no one offline.
    if (in.uid == 0) return;
    // A connection carries one user: a log-in as another uid first takes the earlier one off as
    // a close would, or that user would stay online for ever. Frames of one connection and the
    // report of its close are handled one at a time, so nothing else changes its users meanwhile.
    const uint32_t earlier = conn->uid.exchange(in.uid);
    if (earlier != 0 && earlier != in.uid) drop_user_conn(conn->id);
    auto node = std::make_shared<tag_user_node>();
    node->uid = in.uid;
    node->state = in.state;
    node->conn = conn;
    conn->login_value = in.login_value;
    // The answer is the log-in itself with the connection id in place; a frame too short for
    // the field goes back as it came.
    std::vector<uint8_t> answer(frame.begin(), frame.end());
    ptl_patch_u32(answer.data(), answer.size(), Tptl_imp_login_fast::socket_id_offset, conn->id);
    bool open = false;
    {
        // Stamped and forwarded under one lock: a change of the user's other device stamped after
        // this node is forwarded after its row write too, so the row ends with the list's state.
        const zt::MutexLock lock(presence_mutex_);
        g_lst_user->add(node, conn->id);
        open = conn->is_open();
        if (open && runmode_ == 1) {
            g_lst_user->friend_node(in.uid);
            Tptl_imp_friend_load_pack load(ptl_cmd::friend_load, 128);
            load.login_value = in.login_value;
            load.uid = in.uid;
            load.state = in.state;
            load.pack();
            forward_presence_locked(in.uid, view_of(load));
        }
        if (open && runmode_ == 0) forward_presence_locked(in.uid, answer);
    }
    // A closed connection keeps no user, also when its close reports nothing (the stop's).
    if (!open) {
        drop_user_conn(conn->id);
        return;
    }
    send_to_conn(conn, answer);
    publish_state(in.uid, in.state, 0);
}

void Tfun_parser::on_heartbeat(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_heartbeat_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    if (in.uid != 0) g_lst_user->touch(in.uid, conn->id);
    send_to_conn(conn, frame);
}

void Tfun_parser::on_disconnect(uint32_t id, uint32_t, uint32_t, uint32_t server_pid) {
    {
        const zt::MutexLock lock(peers_mutex_);
        if (peer_f_.id == id)
            peer_f_ = {};
        else if (peer_d_.id == id)
            peer_d_ = {};
    }
    if (server_pid != 0) {
        g_lst_worker->remove_worker(id);
        // What the kernel sent the gone one may be lost: the next one is told the whole state.
        check_presence_worker();
    }
    // Whatever else the connection was, no user of it stays online; the uid is taken from the
    // list, since a log-in may have changed it after the close read it.
    drop_user_conn(id);
}

void Tfun_parser::drop_user_conn(uint32_t conn_id) {
    // The user goes offline only with the last of its connections.
    const Tlst_user::Removal gone = g_lst_user->take(conn_id, false);
    if (gone.uid == 0) return;
    if (!gone.last) {
        if (gone.changed_state) user_state_left(gone.uid, *gone.changed_state, conn_id);
        return;
    }
    user_offline(gone.uid, conn_id);
    if (runmode_ == 1 && !g_lst_user->is_online(gone.uid)) g_lst_user->drop_friends(gone.uid);
}

void Tfun_parser::user_state_left(uint32_t uid, uint8_t state, uint32_t conn_id) {
    forward_current_state(uid);
    publish_state(uid, state, conn_id);
}

void Tfun_parser::user_offline(uint32_t uid, uint32_t conn_id) {
    // Back online meanwhile: its friends are told the state it has, not that it left.
    const auto online = forward_offline(uid);
    publish_state(uid, online.value_or(kOfflineState), conn_id);
}

void Tfun_parser::publish_state(uint32_t uid, uint8_t state, uint32_t skip_id) {
    if (runmode_ == 0) {
        g_sta_cache->update_state(uid, state);
        return;
    }
    Tptl_imp_broadcast_state_pack out(ptl_cmd::broadcast_state, 128);
    const Tptl_state_entry entry{uid, state};
    out.pack_states(std::span(&entry, 1));
    notify_friends(uid, out.GetFrame(), skip_id);
}

void Tfun_parser::broadcast_states(const char* list, int size) {
    Tptl_get_mem in(list, size);
    const uint16_t count = in.GetUint16();
    std::vector<Tptl_state_entry> entries;
    entries.reserve(count);
    for (uint16_t i = 0; i < count && in.Remaining() >= 5; ++i) {
        Tptl_state_entry e;
        e.uid = in.GetUint32();
        e.state = in.GetUint08();
        entries.push_back(e);
    }
    // More changes than one frame holds go out as several frames, in order.
    const auto targets = g_lst_user->active_except(0);
    for (size_t first = 0; first < entries.size(); first += kBatchEntriesPerFrame) {
        const size_t n = std::min(kBatchEntriesPerFrame, entries.size() - first);
        Tptl_imp_broadcast_state_pack out(ptl_cmd::broadcast_state, 8192);
        out.pack_states(std::span(entries.data() + first, n));
        send_to_nodes(targets, out.GetFrame());
    }
}

void Tfun_parser::send_to_active(FrameView frame, uint32_t skip_id) {
    send_to_nodes(g_lst_user->active_except(skip_id), frame);
}

void Tfun_parser::notify_friends(uint32_t uid, FrameView frame, uint32_t skip_id) {
    send_to_nodes(g_lst_user->active_of_set(g_lst_user->friends_of(uid), uid, skip_id), frame);
}

void Tfun_parser::forward_to_worker(FrameView frame) {
    if (const ConnectionPtr worker = g_lst_worker->pick_worker()) send_to_conn(worker, frame);
}

void Tfun_parser::forward_presence_locked(uint32_t uid, FrameView frame) {
    journal_.note(uid);
    if (const ConnectionPtr worker = presence_worker()) send_now(worker, frame);
}

namespace {

void append_state_change(std::vector<uint8_t>& frames, uint32_t uid, uint8_t state) {
    Tptl_imp_sync_user_pack change(ptl_cmd::sync_user, 128);
    change.uid = uid;
    change.mode = 0;
    change.state = state;
    change.pack();
    const FrameView f = view_of(change);
    frames.insert(frames.end(), f.begin(), f.end());
}

void append_offline_notice(std::vector<uint8_t>& frames, uint32_t uid) {
    Tptl_imp_offline_pack notice(ptl_cmd::offline, 256);
    notice.uid = uid;
    notice.state = 0;
    notice.pack();
    const FrameView f = view_of(notice);
    frames.insert(frames.end(), f.begin(), f.end());
}

}  // namespace

std::optional<uint8_t> Tfun_parser::forward_offline(uint32_t uid) {
    const zt::MutexLock lock(presence_mutex_);
    // Read under the lock: a log-in on another connection since the close has sent its row write
    // already, or sends it after this; an offline notice now would land after the first and take
    // a connected user's row away.
    if (const auto state = g_lst_user->state_of(uid)) {
        send_state_locked(uid, *state);
        return state;
    }
    const ConnectionPtr worker = presence_worker();
    // Without a worker the notice is lost; the journal keeps the uid for the next one.
    if (!worker) return std::nullopt;
    journal_.offline_sent(uid, ++offline_seq_);
    std::vector<uint8_t> notice;
    append_offline_notice(notice, uid);
    send_now(worker, notice);
    return std::nullopt;
}

void Tfun_parser::forward_current_state(uint32_t uid) {
    const zt::MutexLock lock(presence_mutex_);
    // Read under the lock: a change made meanwhile has been sent already, or is sent after this.
    if (const auto state = g_lst_user->state_of(uid)) send_state_locked(uid, *state);
}

void Tfun_parser::send_state_locked(uint32_t uid, uint8_t state) {
    // In the run modes whose log-ins write no row only a user with a row has one to follow.
    if (runmode_ > 1 && !journal_.holds(uid)) return;
    journal_.note(uid);
    const ConnectionPtr worker = presence_worker();
    if (!worker) return;
    std::vector<uint8_t> change;
    append_state_change(change, uid, state);
    send_now(worker, change);
}

void Tfun_parser::check_presence_worker() {
    const zt::MutexLock lock(presence_mutex_);
    presence_worker();
}

ConnectionPtr Tfun_parser::presence_worker() {
    ConnectionPtr worker = g_lst_worker->first_worker();
    if (worker && worker->id != presence_worker_id_) {
        presence_worker_id_ = worker->id;
        resync_presence(worker);
    }
    return worker;
}

void Tfun_parser::resync_presence(const ConnectionPtr& worker) {
    // The rows a crashed instance, a gone ztlogin connection or an outage left behind: the users
    // no longer online go offline, the online ones are written with their state. Notices that the
    // earlier worker never confirmed go out again. In the run modes whose log-ins write no row
    // only the users with a row are written.
    ++presence_term_;
    offline_seq_ = 0;
    std::vector<uint8_t> frames;
    const auto add = [&frames](Tptl_put& writer) {
        const FrameView f = view_of(writer);
        frames.insert(frames.end(), f.begin(), f.end());
    };
    Tptl_imp_presence_term_pack term(ptl_cmd::presence_term, 64);
    term.term = presence_term_;
    term.pack();
    add(term);
    std::unordered_set<uint32_t> still;
    for (const auto& [uid, state] : g_lst_user->online_states()) {
        still.insert(uid);
        if (runmode_ > 1 && !journal_.holds(uid)) continue;
        journal_.note(uid);
        append_state_change(frames, uid, state);
    }
    std::vector<uint32_t> gone;
    for (const auto& [uid, seq] : journal_.entries())
        if (still.count(uid) == 0) gone.push_back(uid);
    for (const uint32_t uid : gone) {
        journal_.offline_sent(uid, ++offline_seq_);
        append_offline_notice(frames, uid);
    }
    send_now(worker, frames);
}

void Tfun_parser::on_presence_ack(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_presence_ack_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    const std::vector<uint32_t> uids = in.unpack_uids();
    const zt::MutexLock lock(presence_mutex_);
    // Only the worker of this term knows what its numbers stand for.
    if (conn->id != presence_worker_id_ || in.term != presence_term_) return;
    for (size_t i = 0; i < uids.size(); ++i)
        journal_.confirmed(uids[i], in.first_seq + static_cast<uint32_t>(i));
}

void Tfun_parser::on_friend_init(FrameView frame) {
    Tptl_imp_friend_init_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    if (in.count == 0 || !g_lst_user->is_online(in.uid)) return;
    std::vector<uint32_t> friends = in.unpack_uids();
    std::erase(friends, 0u);
    if (!friends.empty()) g_lst_user->set_friends(in.uid, friends);
    if (in.publish) publish_state(in.uid, in.state, 0);
}

void Tfun_parser::on_friend_update(FrameView frame) {
    Tptl_imp_friend_update_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    for (const uint32_t f : in.unpack_uids()) {
        if (f == 0) continue;
        g_lst_user->update_friend(in.uid, f, in.add);
        g_lst_user->update_friend(f, in.uid, in.add);
        if (!in.notice) continue;
        Tptl_imp_market_response_pack notice(ptl_cmd::market_response, 320);
        notice.ruid = f;
        notice.auid = in.uid;
        notice.astate = kOfflineState;
        notice.allow = true;
        std::copy(std::begin(in.text), std::end(in.text), std::begin(notice.aname));
        notice.pack();
        send_to_nodes(g_lst_user->nodes_of(f), view_of(notice));
    }
}

bool Tfun_parser::is_peer_d(const ConnectionPtr& conn) {
    const zt::MutexLock lock(peers_mutex_);
    return peer_d_.conn == conn;
}

void Tfun_parser::forward_to_peer_f(FrameView frame) {
    ConnectionPtr target;
    {
        const zt::MutexLock lock(peers_mutex_);
        target = peer_f_.conn;
    }
    if (target) send_to_conn(target, frame);
}

bool Tfun_parser::may_act_for(const ConnectionPtr& conn, uint32_t uid) {
    if (conn->server_pid != 0 || is_peer_d(conn)) return true;
    return uid != 0 && conn->uid == uid;
}
