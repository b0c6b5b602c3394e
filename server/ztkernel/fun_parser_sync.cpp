// User, department and group changes passed on to the users concerned.
#include <vector>

#include "common/mutex.h"
#include "protocol/ptl_protocol.h"
#include "ztkernel/fun_parser.h"
#include "ztkernel/kernel_globals.h"
#include "ztkernel/lst_group.h"

namespace {

// Frame offset of sync_user's mode byte.
constexpr size_t kModeOffset = 27;
constexpr uint8_t kMuteRule = 2;

}  // namespace

void Tfun_parser::on_user_sync(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_sync_user_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    const auto notify = [&] {
        if (runmode_ != 0)
            notify_friends(in.uid, frame, conn->id);
        else
            send_to_active(frame, conn->id);
    };
    switch (in.mode) {
        case 0:
            if (!may_act_for(conn, in.uid)) return;
            // A user's change counts only while its connection is on the online list as that user:
            // one whose close (or a log-in on a closed connection) already took the user off would
            // outlive the offline notice as a row for ever.
            if (conn->server_pid == 0 && !is_peer_d(conn) && !g_lst_user->holds(conn->id, in.uid)) return;
            {
                // Stamped and forwarded under one lock, in the order of a log-in on another device.
                const zt::MutexLock lock(presence_mutex_);
                g_lst_user->set_state(in.uid, in.state);
                forward_presence_locked(in.uid, frame);
            }
            publish_state(in.uid, in.state, conn->id);
            return;
        case 1:
        case 2:
            notify();
            return;
        case 3:
            if (!may_act_for(conn, in.uid)) return;
            notify();
            forward_to_worker(frame);
            return;
        case 4:
        case 5:
            if (runmode_ == 0) send_to_active(frame, 0);
            if (is_peer_d(conn)) forward_to_peer_f(frame);
            return;
        case 7:
        case 8: {
            // Neither field is written past the end of a frame too short to hold it.
            if (frame.size() < kModeOffset + 1 + 4) return;
            std::vector<uint8_t> stamped(frame.begin(), frame.end());
            ptl_patch_u32(stamped.data(), stamped.size(), Tptl_imp_sync_user::stamp_offset, ++msg_counter_);
            if (in.mode == 8) {
                std::vector<uint8_t> echo = stamped;
                echo[kModeOffset] = 9;
                send_to_conn(conn, echo);
            }
            relay_to_user(in.uid, in.target_uid, stamped, conn->id);
            return;
        }
        default:
            relay_to_user(in.uid, in.target_uid, frame, conn->id);
            return;
    }
}

void Tfun_parser::on_dept_notify(FrameView frame, const ConnectionPtr& conn) {
    send_to_active(frame, 0);
    if (is_peer_d(conn)) forward_to_peer_f(frame);
}

void Tfun_parser::on_group_sync(FrameView frame, const ConnectionPtr& conn) {
    Tptl_imp_sync_group_unpack in(frame.data(), static_cast<int>(frame.size()));
    in.unpack();
    const uint32_t gid = in.group_gid;
    const uint32_t actor = in.uid;
    const auto to_all_members = [&] {
        const UidSet members = g_lst_group->get_members(gid);
        if (members.empty())
            request_group_members(gid, frame, actor, conn->id, false);
        else
            send_to_nodes(g_lst_user->active_of_set(members, actor, conn->id), frame);
    };
    switch (in.operation) {
        case 0: {
            const std::vector<uint32_t> uids = in.unpack_uids();
            if (g_lst_group->exists(gid)) g_lst_group->add_members(gid, uids);
            send_to_nodes(g_lst_user->active_of_set(uids, actor, conn->id), frame);
            return;
        }
        case 1: {
            const std::vector<uint32_t> uids = in.unpack_uids();
            if (g_lst_group->exists(gid)) g_lst_group->remove_members(gid, uids);
            send_to_nodes(g_lst_user->active_of_set(uids, actor, conn->id), frame);
            return;
        }
        case 2:
            to_all_members();
            return;
        case 3:
            to_all_members();
            g_lst_group->erase(gid);
            return;
        case 4:
            to_all_members();
            g_lst_group->remove_member(gid, actor);
            return;
        case 5: {
            const std::vector<uint32_t> uids = in.unpack_uids();
            g_lst_group->add_members(gid, uids);
            send_to_nodes(g_lst_user->active_of_set(uids, in.other_uid, conn->id), frame);
            return;
        }
        case 6: {
            uint32_t uid = 0;
            uint8_t rule = 0;
            if (!in.unpack_rule(uid, rule)) return;
            if (rule == kMuteRule)
                g_lst_group->add_muted(gid, uid);
            else
                g_lst_group->remove_muted(gid, uid);
            return;
        }
        default:
            return;
    }
}
