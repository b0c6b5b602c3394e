// Records of the kernel tests, written field by field from the record layouts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "wire_bytes.h"

namespace kt {

// Every builder below reads its fields from here, and each field has a fixed default, so a test
// names only the fields it cares about with designated initialisers and still gets complete,
// comparable frames.
struct Message {
    uint32_t client_mid = 11;
    uint32_t socket_id = 0;
    uint32_t gid = 0;
    uint32_t send_uid = 0;
    uint32_t recv_uid = 0;
    uint64_t ref_mid = 0x0102030405060708ull;
    uint64_t server_mid = 9001;
    uint64_t send_time = 1700000000;
    uint32_t send_post = 5;
    uint32_t recv_post = 6;
    uint8_t action = 1;
    std::string pushtext = "push";
    std::string content = "hello";
};

// Builds the data frame as ztlogin sends it to the kernel. After the 200 field come client_mid, a
// zero word, then socket_id, which the relay tests set to the posting connection's id so that the
// kernel skips that connection. The frame ends with pushtext and then content.
inline Bytes data_server(const Message& m) {
    FrameWriter b;
    b.u16(200).u32(m.client_mid).u32(0).u32(m.socket_id).u32(m.gid).u32(m.send_uid).u32(m.recv_uid);
    b.u64(m.ref_mid).u64(m.server_mid).u64(m.send_time).u32(m.send_post).u32(m.recv_post).u8(m.action);
    b.str(m.pushtext).str(m.content);
    return frame(cmd::data, b);
}

// What the kernel delivers for the message.
inline Bytes data_client(const Message& m) {
    FrameWriter b;
    // Unlike data_server, this frame has no zero word, socket_id, action or pushtext, and content
    // comes last. Its body offsets are therefore fixed up to content: 2 + 4*4 + 8*3 + 4*2 = 50.
    b.u16(200).u32(m.client_mid).u32(m.gid).u32(m.send_uid).u32(m.recv_uid).u64(m.ref_mid).u64(m.server_mid);
    b.u64(m.send_time).u32(m.send_post).u32(m.recv_post).str(m.content);
    return frame(cmd::data, b);
}

// The notice the kernel returns to the sending ztlogin when the recipient has no connection. It
// carries server_mid, the two uids, action and pushtext, but not the content.
inline Bytes data_offline(const Message& m) {
    FrameWriter b;
    b.u16(200).u64(m.server_mid).u32(m.send_uid).u32(m.recv_uid).u8(m.action).str(m.pushtext);
    return frame(cmd::data_offline, b);
}

struct SyncUser {
    uint32_t uid = 0;
    uint32_t target = 0;
    uint32_t stamp = 0;
    uint8_t mode = 0;
    uint8_t state = 0;
    std::string name{};
    std::string text{};
    // Written as raw bytes after text with no length, so the frame's size grows by exactly
    // tail.size().
    Bytes tail{};  // the fields ztlogin appends to its notices
};

inline Bytes sync_user(uint32_t command, const SyncUser& s) {
    FrameWriter b;
    // The u8(0) and u16(0) between stamp and mode are always zero here. This fixes the body
    // offsets: stamp at 2 + 4 + 4 = 10 and mode at 10 + 4 + 1 + 2 = 17, the offsets the
    // stamped-signal test reads.
    b.u16(200).u32(s.uid).u32(s.target).u32(s.stamp).u8(0).u16(0).u8(s.mode).u8(s.state).str(s.name).str(
        s.text);
    b.raw(s.tail);
    return frame(command, b);
}

// Leaves stamp at 0 and name, text and tail empty, so the caller only picks the route and the mode
// and state bytes.
inline Bytes sync_user(uint32_t command, uint32_t uid, uint32_t target, uint8_t mode, uint8_t state = 0) {
    return sync_user(command, SyncUser{.uid = uid, .target = target, .mode = mode, .state = state});
}

// Shared opening of every sync_group frame, with a zero u64 and the group name "g". It returns the
// writer unframed so that each caller can append its own op-specific tail before calling frame.
inline FrameWriter sync_group_head(uint32_t actor, uint32_t gid, uint32_t other, uint8_t op) {
    FrameWriter b;
    b.u16(200).u32(actor).u32(gid).u32(other).u64(0).str("g").u8(op);
    return b;
}

inline Bytes sync_group(uint32_t actor, uint32_t gid, uint32_t other, uint8_t op,
                        const std::vector<uint32_t>& uids) {
    FrameWriter b = sync_group_head(actor, gid, other, op);
    // The count is written as u16 before the uids, so an empty list gives a two-byte zero count
    // and no entries.
    b.u16(static_cast<uint16_t>(uids.size()));
    for (const uint32_t u : uids) b.u32(u);
    return frame(cmd::sync_group, b);
}

inline Bytes sync_group_rule(uint32_t actor, uint32_t gid, uint32_t uid, uint8_t rule) {
    // Op 6 always uses other = 0 and appends one uid with its rule byte instead of a uid list; the
    // relay test uses rule 2 to mute a member.
    FrameWriter b = sync_group_head(actor, gid, 0, 6);
    b.u32(uid).u8(rule);
    return frame(cmd::sync_group, b);
}

inline Bytes status_report(uint32_t recv_uid, uint32_t status,
                           const std::vector<std::pair<uint64_t, uint32_t>>& pairs) {
    FrameWriter b;
    // After the reporter's uid and the status word comes a u16 pair count, then each pair as a u64
    // message id followed by a u32 uid.
    b.u16(200).u8(0).u32(0).u32(recv_uid).u8(0).u32(status).u16(static_cast<uint16_t>(pairs.size()));
    for (const auto& [mid, uid] : pairs) b.u64(mid).u32(uid);
    return frame(cmd::status_report, b);
}

inline Bytes friend_init(uint32_t uid, bool publish, uint8_t state, const std::vector<uint32_t>& friends) {
    FrameWriter b;
    b.u16(200)
        .u32(0)
        .u32(0)
        .u32(uid)
        .u8(publish ? 1 : 0)
        .u8(state)
        .u16(static_cast<uint16_t>(friends.size()));
    for (const uint32_t f : friends) b.u32(f);
    return frame(cmd::friend_init, b);
}

inline Bytes friend_update(uint32_t uid, bool add, bool notice, const std::string& text,
                           const std::vector<uint32_t>& uids) {
    FrameWriter b;
    b.u16(200)
        .u32(0)
        .u32(uid)
        .u8(add ? 1 : 0)
        .u8(notice ? 1 : 0)
        .str(text)
        .u16(static_cast<uint16_t>(uids.size()));
    for (const uint32_t u : uids) b.u32(u);
    return frame(cmd::friend_update, b);
}

inline Bytes member_answer(const Bytes& request, const std::vector<uint32_t>& members,
                           const std::vector<uint32_t>& muted) {
    // The four fields and the enclosed frame of the request, unchanged, then the member block.
    FrameWriter b;
    // Drops the first 10 bytes and the last 4 of the request, so the copy starts at the request
    // body's own 200 field and ends before the trailer.
    b.raw(request.data() + 10, request.size() - 14);
    FrameWriter block;
    block.u16(static_cast<uint16_t>(members.size()));
    for (const uint32_t u : members) block.u32(u);
    block.u16(static_cast<uint16_t>(muted.size()));
    for (const uint32_t u : muted) block.u32(u);
    // The member block is prefixed by its own byte length. For example, four members and one muted
    // uid give 2 + 16 + 2 + 4 = 24.
    b.u16(static_cast<uint16_t>(block.bytes.size())).raw(block.bytes);
    return frame(cmd::member_answer, b);
}

inline Bytes data_bridge(uint32_t socket_id, uint32_t gid, uint32_t send_uid, uint32_t recv_uid,
                         const Bytes& enclosed) {
    FrameWriter b;
    b.u16(200).u32(0).u32(socket_id).u32(gid).u32(send_uid).u32(recv_uid);
    // The enclosed frame follows its u16 length unchanged; the bridge test expects the recipient
    // to receive exactly these bytes.
    b.u16(static_cast<uint16_t>(enclosed.size())).raw(enclosed);
    return frame(cmd::data_bridge, b);
}

inline Bytes market_request(uint32_t answer_uid, uint32_t uid) {
    FrameWriter b;
    // The 77 and the two strings are fixed, so only the two uids vary between requests.
    b.u16(200).u32(0).u32(77).u32(answer_uid).u32(uid).str("name").str("hi");
    return frame(cmd::market_request, b);
}

// The (uid, state) entries of a broadcast_state frame.
inline std::vector<std::pair<uint32_t, uint8_t>> states_of(const Bytes& f) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    // The count sits at body offset 4 and entries start at 6, each taking 5 bytes: a u32 uid, then
    // a state byte. Entry 2, for example, has its uid at 16 and its state at 20. The state byte is
    // read with f.at, which throws std::out_of_range if it lies past the frame.
    const uint16_t count = rd16(f, B(4));
    for (size_t i = 0; i < count; ++i) out.emplace_back(rd32(f, B(6) + 5 * i), f.at(B(6) + 5 * i + 4));
    return out;
}

}  // namespace kt
