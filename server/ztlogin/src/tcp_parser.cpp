/*
 * Turns each frame the kernel sends into a database write, a push or an answer frame. onFrame
 * reads the command from the frame head; offline notices are gathered into a batch that
 * applyOfflines removes in one statement and confirms with a presence_ack carrying the term and
 * the first notice number. Any other command, and the end of each read, first applies that batch,
 * so rows change in the kernel's frame order. Member and friend lists are answered from database
 * callbacks that send through the same client. One Tkernel_dispatcher holds the term, numbering
 * and batch, shared by both handlers installKernelDispatcher registers.
 */
#include "ztlogin/src/tcp_parser.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "protocol/ptl_command.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_imp_data_offline.h"
#include "protocol/ptl_imp_friend_load.h"
#include "protocol/ptl_imp_load_group_member.h"
#include "protocol/ptl_imp_load_group_member_ret.h"
#include "protocol/ptl_imp_login_fast.h"
#include "protocol/ptl_imp_market_request.h"
#include "protocol/ptl_imp_message_status_report.h"
#include "protocol/ptl_imp_offline.h"
#include "protocol/ptl_imp_presence_ack.h"
#include "protocol/ptl_imp_presence_term.h"
#include "protocol/ptl_imp_sync_user.h"
#include "web/log.h"
#include "ztlogin/push_client.h"
#include "ztlogin/src/mysql_login.h"
#include "ztlogin/src/mysql_message_group.h"
#include "ztlogin/src/mysql_message_user.h"
#include "ztlogin/src/tcp_client.h"

namespace {

// Buffer size handed to the member-list answer pack.
constexpr int kMemberAnswerBuffer = 16384;
// Uids removed by one statement: a takeover of thousands of users takes a few statements, and
// none holds its locks for long.
constexpr std::size_t kOfflineBatch = 1000;
// A confirmation needs about 64 bytes plus 4 per uid: a full batch is 64 + 4 * 1000 = 4064 bytes,
// under 8192.
constexpr int kAckBuffer = 8192;
static_assert(kAckBuffer >= 64 + 4 * kOfflineBatch, "a confirmation holds a whole batch");

// Reads a fixed char field that may lack a terminator: strnlen stops at N, so a field filled to
// its last byte yields N characters and nothing past it is read.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

int frameSize(const std::vector<uint8_t>& frame) {
    return static_cast<int>(frame.size());
}

// Completion of a push: the outcome is only logged.
void pushDone(bool sent) {
    if (sent)
        web::logDebug("Push sent via Node.js successfully");
    else
        web::logError("Failed to send push via Node.js");
}

// Records the state the log-in frame carries; without a login database the frame is dropped.
void onUserLogin(const std::vector<uint8_t>& frame) {
    Tptl_imp_login_fast_unpack login(frame.data(), frameSize(frame));
    login.unpack();
    if (g_mysql_login != nullptr)
        g_mysql_login->addUserState(static_cast<int32_t>(login.uid), static_cast<int32_t>(login.state));
}

void onSyncUser(const std::vector<uint8_t>& frame) {
    Tptl_imp_sync_user_unpack sync(frame.data(), frameSize(frame));
    sync.unpack();
    // Mode 0 records a state and mode 3 bumps the avatar version; uid 0 and any other mode change
    // nothing.
    if (sync.uid == 0 || g_mysql_login == nullptr) return;
    if (sync.mode == 0)
        g_mysql_login->addUserState(static_cast<int32_t>(sync.uid), static_cast<int32_t>(sync.state));
    else if (sync.mode == 3)
        g_mysql_login->UpdateUserAvatarVersion(static_cast<int32_t>(sync.uid));
}

void onMarketRequest(const std::vector<uint8_t>& frame) {
    Tptl_imp_market_request_unpack request(frame.data(), frameSize(frame));
    request.unpack();
    sendPushViaNode(request.uid, request.answer_uid, fieldText(request.request_message), false, pushDone);
}

void onStatusReport(const std::vector<uint8_t>& frame) {
    Tptl_imp_message_status_report_unpack report(frame.data(), frameSize(frame));
    report.unpack();
    // Other bits would let one user revoke or delete someone else's messages.
    const uint32_t status = report.status & kReportableStatusBits;
    if (status == 0) return;
    // Only the pairs the frame really holds, whatever its count says.
    const std::vector<Tptl_status_pair> pairs = report.unpack_pairs();
    if (pairs.empty()) return;

    // One update per sender, since user messages are updated per sender and receiver. Pairs
    // (7,m1), (9,m2), (7,m3) give two calls: sender 7 with m1 and m3, sender 9 with m2.
    std::unordered_map<uint32_t, std::vector<uint64_t>> bySender;
    for (const auto& pair : pairs) bySender[pair.send_uid].push_back(pair.server_mid);

    if (report.flag_type == CHAT_TYPE_GROUP) {
        if (g_mysql_message_group == nullptr) return;
        for (const auto& [sender, mids] : bySender)
            g_mysql_message_group->update_group_message_status(mids, report.group_gid, report.recv_uid,
                                                               status);
    } else {
        if (g_mysql_message_user == nullptr) return;
        for (const auto& [sender, mids] : bySender)
            g_mysql_message_user->update_user_message_status(mids, static_cast<int32_t>(sender),
                                                             static_cast<int32_t>(report.recv_uid), status);
    }
}

void onDataOffline(const std::vector<uint8_t>& frame) {
    Tptl_imp_data_offline_unpack offline(frame.data(), frameSize(frame));
    offline.unpack();
    // The save runs asynchronously and its outcome is ignored; the push below does not wait for
    // it.
    if (g_mysql_message_user != nullptr)
        g_mysql_message_user->save_user_offline_message_async(offline.server_mid, offline.send_uid,
                                                              offline.recv_uid, [](bool) {});
    const std::string pushtext = fieldText(offline.pushtext);
    if (!pushtext.empty())
        sendPushViaNode(offline.send_uid, offline.recv_uid, pushtext, offline.data_action == 6, pushDone);
}

void onMemberRequest(Ttcp_client& client, const std::vector<uint8_t>& frame) {
    Tptl_imp_load_group_member_unpack request(frame.data(), frameSize(frame));
    request.unpack();
    const std::span<const uint8_t> enclosed = request.unpack_frame(ptl_max_enclosed);
    if (request.group_gid == 0 || g_mysql_login == nullptr) return;

    // Only the header fields are kept, by slicing, so the callback does not hold the whole
    // request.
    const Tptl_group_member_head fields = request;
    auto held = std::make_shared<const std::vector<uint8_t>>(enclosed.begin(), enclosed.end());
    Ttcp_client* link = &client;
    g_mysql_login->getGroupUserList(
        static_cast<int32_t>(fields.group_gid),
        [link, fields, held](const std::vector<uint32_t>& members, const std::vector<uint32_t>& muted) {
            Tptl_imp_load_group_member_ret_pack answer(ptl_cmd::load_group_member_ret, kMemberAnswerBuffer);
            // The answer repeats the request's header fields, then adds the enclosed frame and
            // both member lists.
            static_cast<Tptl_group_member_head&>(answer) = fields;
            answer.pack_members(*held, members, muted);
            link->sendFrame(answer.GetBuffer(), answer.GetPosition());
        },
        [](const std::string&) {});
}

void onFriendLoad(Ttcp_client& client, const std::vector<uint8_t>& frame) {
    Tptl_imp_friend_load_unpack load(frame.data(), frameSize(frame));
    load.unpack();
    if (g_mysql_login == nullptr) return;
    const uint32_t uid = load.uid;
    const uint32_t login_value = load.login_value;
    const uint8_t state = load.state;
    // The state is recorded before the friend list is read; the list goes out through
    // initFriendList with publish set.
    g_mysql_login->addUserState(static_cast<int32_t>(uid), state);
    Ttcp_client* link = &client;
    g_mysql_login->get_friend_pure_list(
        static_cast<int32_t>(uid),
        [link, uid, login_value, state](const std::vector<uint32_t>& friends) {
            link->initFriendList(uid, login_value, friends, true, state);
        },
        [](const std::string&) {});
}

}  // namespace

void Tkernel_dispatcher::onFrame(Ttcp_client& client, const std::vector<uint8_t>& frame) {
    // Shorter frames hold no command and are ignored.
    if (frame.size() <= 9) return;
    const uint32_t command = ptl_frame_command(frame.data(), frame.size());
    // An offline notice joins the batch instead of applying it.
    if (command == ptl_cmd::offline) return collectOffline(client, frame);
    // Rows are written in the order of the kernel's frames.
    applyOfflines(client);
    switch (command) {
        case ptl_cmd::presence_term: {
            Tptl_imp_presence_term_unpack term(frame.data(), frameSize(frame));
            term.unpack();
            // The batch was applied above under the old term; numbering now restarts, so the next
            // notice gets 1.
            term_ = term.term;
            seq_ = 0;
            break;
        }
        case ptl_cmd::login_fast:
            onUserLogin(frame);
            break;
        case ptl_cmd::sync_user:
            onSyncUser(frame);
            break;
        case ptl_cmd::market_request:
            onMarketRequest(frame);
            break;
        case ptl_cmd::message_status_report:
            onStatusReport(frame);
            break;
        case ptl_cmd::data_offline:
            onDataOffline(frame);
            break;
        case ptl_cmd::load_group_member:
            onMemberRequest(client, frame);
            break;
        case ptl_cmd::friend_load:
            onFriendLoad(client, frame);
            break;
        default:
            break;
    }
}

void Tkernel_dispatcher::onDrained(Ttcp_client& client) {
    applyOfflines(client);
}

void Tkernel_dispatcher::collectOffline(Ttcp_client& client, const std::vector<uint8_t>& frame) {
    Tptl_imp_offline_unpack offline(frame.data(), frameSize(frame));
    offline.unpack();
    // Every notice counts, also one that cannot be applied: the kernel numbers them all.
    ++seq_;
    if (offline_.empty()) first_seq_ = seq_;
    offline_.push_back(offline.uid);
    // A full batch goes at once, which keeps the confirmation within kAckBuffer.
    if (offline_.size() >= kOfflineBatch) applyOfflines(client);
}

void Tkernel_dispatcher::applyOfflines(Ttcp_client& client) {
    if (offline_.empty()) return;
    // Without a login database nothing counts as removed, so nothing is confirmed.
    const bool removed = g_mysql_login != nullptr && g_mysql_login->removeUserStates(offline_);
    // A failed statement is not confirmed: the kernel keeps those users and tells the next worker.
    if (removed && term_) {
        Tptl_imp_presence_ack_pack ack(ptl_cmd::presence_ack, kAckBuffer);
        ack.term = *term_;
        ack.first_seq = first_seq_;
        ack.pack_uids(offline_);
        client.sendFrame(ack.GetBuffer(), ack.GetPosition());
    }
    // The batch is cleared whether or not it was removed: a failed batch is not retried here.
    offline_.clear();
}

void installKernelDispatcher(Ttcp_client& client) {
    // Shared by both handlers, the dispatcher lives as long as either stays set on the link.
    auto dispatcher = std::make_shared<Tkernel_dispatcher>();
    client.setFrameHandler([dispatcher](Ttcp_client& link, const std::vector<uint8_t>& frame) {
        dispatcher->onFrame(link, frame);
    });
    client.setDrainedHandler([dispatcher](Ttcp_client& link) { dispatcher->onDrained(link); });
}
