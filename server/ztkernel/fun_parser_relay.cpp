// Real-time delivery: direct and group messages, enclosed frames, status reports and the friend
// market frames.
#include <unordered_set>
#include <vector>

#include "protocol/ptl_message_status.h"
#include "protocol/ptl_protocol.h"
#include "ztkernel/fun_parser.h"
#include "ztkernel/kernel_globals.h"
#include "ztkernel/kernel_timers.h"
#include "ztkernel/lst_group.h"

namespace {

// Room for the record and the largest frame ztlogin delivers, so a message is never lost for
// want of space in its member request.
constexpr int kMemberRequestSize = 16384;

// Done must run before GetFrame, so each frame built here goes through this helper.
FrameView finished(Tptl_put& writer) {
    writer.Done();
    return writer.GetFrame();
}

// Keeps the order of uids and drops each one found in excluded; e.g. {4, 9, 4} without {4} gives
// {9}.
std::vector<uint32_t> without(const std::vector<uint32_t>& uids, const UidSet& excluded) {
    std::vector<uint32_t> out;
    for (const uint32_t uid : uids)
        if (!excluded.count(uid)) out.push_back(uid);
    return out;
}

}  // namespace

// The sender is always a target, so its own entries reach active_of_set even when the receiver is
// inactive. The receiver is added once, only when active within the window and different from the
// sender. The return value tells on_data whether an offline notice is due: true means the receiver
// was active, whether or not any node was found.
bool Tfun_parser::relay_to_user(uint32_t send_uid, uint32_t recv_uid, FrameView frame, uint32_t skip_id) {
    std::vector<uint32_t> targets{send_uid};
    const bool active = g_lst_user->active_within(recv_uid, kernel_timers().active_window_ms);
    if (active && recv_uid != send_uid) targets.push_back(recv_uid);
    send_to_nodes(g_lst_user->active_of_set(targets, send_uid, skip_id), frame);
    return active;
}

// get_sets returns empty sets both for a group with no cached members and for an uncached one.
// Either way the frame goes to ztlogin with deliver set, and on_group_members sends it on. Muted
// members are left out here too.
void Tfun_parser::relay_to_group(uint32_t gid, uint32_t send_uid, uint32_t skip_id, FrameView frame) {
    const auto [members, muted] = g_lst_group->get_sets(gid);
    if (members.empty()) {
        request_group_members(gid, frame, send_uid, skip_id, true);
        return;
    }
    std::vector<uint32_t> targets;
    for (const uint32_t uid : members)
        if (!muted.count(uid)) targets.push_back(uid);
    send_to_nodes(g_lst_user->active_of_set(targets, send_uid, skip_id), frame);
}

// The frame travels inside the request so the reply can carry it back. When pack_frame refuses it,
// nothing goes to the worker and the frame is not delivered.
void Tfun_parser::request_group_members(uint32_t gid, FrameView frame, uint32_t send_uid, uint32_t skip_id,
                                        bool deliver) {
    Tptl_imp_load_group_member_pack request(ptl_cmd::load_group_member, kMemberRequestSize);
    request.group_gid = gid;
    request.send_uid = send_uid;
    request.socket_id = skip_id;
    request.deliver = deliver;
    if (!request.pack_frame(frame)) return;
    forward_to_worker(request.GetFrame());
}

void Tfun_parser::on_data(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_data_server_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    // Content longer than the delivered frame holds is cut at a character boundary.
    Tptl_imp_data_client_pack out(ptl_cmd::data_client, 8192);
    out.copy_from(in);
    out.pack();
    const FrameView delivered = finished(out);
    // Group messages get no offline notice. Only a direct message to a receiver outside the active
    // window gets a data_offline answer, on the connection it came from.
    if (in.group_gid != 0) {
        relay_to_group(in.group_gid, in.send_uid, in.socket_id, delivered);
        return;
    }
    if (relay_to_user(in.send_uid, in.recv_uid, delivered, in.socket_id)) return;
    Tptl_imp_data_offline_pack notice(ptl_cmd::data_offline, 8192);
    notice.copy_from(in);
    notice.pack();
    send_to_conn(conn, finished(notice));
}

void Tfun_parser::on_data_bridge(FrameView frame) {
    Tptl_imp_data_bridge_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    const FrameView enclosed = in.unpack_frame();
    // An empty or malformed enclosed frame is dropped before any delivery. A gid with a non-zero
    // recv_uid goes to that one user.
    if (enclosed.empty() || !ptl_is_frame(enclosed)) return;
    if (in.group_gid != 0 && in.recv_uid == 0)
        relay_to_group(in.group_gid, in.send_uid, in.socket_id, enclosed);
    else
        relay_to_user(in.send_uid, in.recv_uid, enclosed, in.socket_id);
}

void Tfun_parser::on_group_members(FrameView frame) {
    Tptl_imp_load_group_member_ret_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    FrameView enclosed;
    std::vector<uint32_t> members;
    std::vector<uint32_t> muted;
    in.unpack_members(enclosed, members, muted);
    // The list is cached even when there is nothing to deliver; gid 0 is never cached.
    if (in.group_gid != 0 && !members.empty()) g_lst_group->add_members(in.group_gid, members, &muted);
    if (enclosed.empty() || !ptl_is_frame(enclosed)) return;
    const UidSet muted_set(muted.begin(), muted.end());
    // deliver is set by relay_to_group for messages, which skip muted members. It is clear for
    // group sync notices, which reach every member.
    const std::vector<uint32_t> targets = in.deliver ? without(members, muted_set) : members;
    send_to_nodes(g_lst_user->active_of_set(targets, in.send_uid, in.socket_id), enclosed);
}

void Tfun_parser::on_status_report(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_message_status_report_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    // A report for a user this connection may not act for is dropped whole, before the worker sees
    // it.
    if (!may_act_for(conn, in.recv_uid)) return;
    forward_to_worker(frame);
    // Only read reports go back to senders. told keeps each sender to one copy: pairs from senders
    // 5, 7, 5 send the frame twice, once to 5 and once to 7.
    if (in.status != MESSAGE_STATUS_READ) return;
    std::unordered_set<uint32_t> told;
    for (const auto& pair : in.unpack_pairs())
        if (told.insert(pair.send_uid).second) send_to_nodes(g_lst_user->nodes_of(pair.send_uid), frame);
}

void Tfun_parser::on_market_request(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_market_request_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    const auto nodes = g_lst_user->nodes_of(in.answer_uid);
    // When the answering user has no nodes, the request comes back unchanged to the asking
    // connection.
    if (nodes.empty())
        send_to_conn(conn, frame);
    else
        send_to_nodes(nodes, frame);
}

void Tfun_parser::on_market_response(FrameView frame) {
    Tptl_imp_market_response_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    send_to_nodes(g_lst_user->nodes_of(in.ruid), frame);
}
