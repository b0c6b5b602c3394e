/*
 * Builds the generator's frames by filling a protocol-library pack object, packing it and copying
 * the finished frame into a byte vector. member_answer instead decodes a member request and
 * answers with the request's routing fields, its enclosed frame and the given members.
 * offsets_hold checks the fixed offsets in frames.h against the library: it stamps values into a
 * built message at those offsets, decodes and re-encodes it with the library, and compares what
 * each side reads.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/ptl_protocol.h"

namespace kb {

namespace {

// The frame is finished with Done() before its bytes are read, and the vector returned holds its
// own copy of them.
Bytes finish(Tptl_put& writer) {
    writer.Done();
    const auto f = writer.GetFrame();
    return {f.begin(), f.end()};
}

Bytes login(uint8_t kind, uint32_t uid, uint8_t state, std::string_view key) {
    Tptl_imp_login_fast_pack p(ptl_cmd::login_fast, 512);
    p.kind = kind;
    p.uid = uid;
    p.state = state;
    // At most sizeof(p.key) - 1 bytes are copied, so the field's last byte keeps whatever the pack
    // object held; an empty key copies nothing.
    std::copy_n(key.data(), std::min(key.size(), sizeof(p.key) - 1), p.key);
    p.pack();
    return finish(p);
}

}  // namespace

Bytes user_login(uint32_t uid, uint8_t state) {
    // Kind 1 marks a user log-in; offsets_hold reads this 1 back at at::login_kind.
    return login(1, uid, state, "");
}

Bytes server_login(uint32_t pid, std::string_view key) {
    return login(Tptl_imp_login_fast::kind_server, pid, 0, key);
}

Bytes heartbeat(uint32_t uid) {
    Tptl_imp_heartbeat_pack p(ptl_cmd::heartbeat, 64);
    p.uid = uid;
    p.pack();
    return finish(p);
}

Bytes data_server(uint32_t send_uid, uint32_t recv_uid, uint32_t gid, uint32_t socket_id,
                  size_t content_bytes) {
    auto p = std::make_unique<Tptl_imp_data_server_pack>(ptl_cmd::data_server, 16384);
    p->socket_id = socket_id;
    p->group_gid = gid;
    p->send_uid = send_uid;
    p->recv_uid = recv_uid;
    p->data_action = 1;
    std::strcpy(p->pushtext, "bench");
    const size_t n = std::min(content_bytes, sizeof(p->content) - 1);
    // The content is the alphabet repeated, capped one byte short of the field: 30 bytes give a to
    // z, then abcd.
    for (size_t i = 0; i < n; ++i) p->content[i] = static_cast<char>('a' + i % 26);
    p->pack();
    return finish(*p);
}

Bytes presence_change(uint32_t uid, uint8_t state) {
    Tptl_imp_sync_user_pack p(ptl_cmd::sync_user, 256);
    p.uid = uid;
    p.mode = 0;
    p.state = state;
    p.pack();
    return finish(p);
}

Bytes member_answer(std::span<const uint8_t> request, const std::vector<uint32_t>& members) {
    Tptl_imp_load_group_member_unpack in(request.data(), static_cast<int>(request.size()));
    in.unpack();
    // The frame the request held back is handed to pack_members along with the member list.
    const auto enclosed = in.unpack_frame();
    Tptl_imp_load_group_member_ret_pack out(ptl_cmd::load_group_member_ret, static_cast<int>(ptl_max_length));
    out.group_gid = in.group_gid;
    out.send_uid = in.send_uid;
    out.socket_id = in.socket_id;
    out.deliver = in.deliver;
    out.pack_members(enclosed, members, {});
    const auto f = out.GetFrame();
    return {f.begin(), f.end()};
}

// Fails at the first disagreement: the library must decode the stamped server_mid, send_time and
// recv_uid, the data_client frame made from it must carry them at the delivered offsets, and a
// log-in must show kind 1 and uid 77 at theirs.
bool offsets_hold() {
    constexpr uint64_t mid = 0x1122334455667788ull;
    constexpr uint64_t stamp = 0x0102030405060708ull;
    Bytes sent = data_server(3, 4, 0, 5, 16);
    put_u64(sent.data() + at::sent_server_mid, mid);
    put_u64(sent.data() + at::sent_send_time, stamp);
    auto in = std::make_unique<Tptl_imp_data_server_unpack>(sent.data(), static_cast<int>(sent.size()));
    if (!in->unpack() || in->server_mid != mid || in->send_time != stamp || in->recv_uid != 4) return false;
    auto out = std::make_unique<Tptl_imp_data_client_pack>(ptl_cmd::data_client, 8192);
    out->copy_from(*in);
    out->pack();
    out->Done();
    const auto delivered = out->GetFrame();
    const Bytes login_frame = user_login(77, 1);
    return get_u64(delivered.data() + at::delivered_server_mid) == mid &&
           get_u64(delivered.data() + at::delivered_send_time) == stamp &&
           get_u32(sent.data() + at::sent_recv_uid) == 4 && login_frame[at::login_kind] == 1 &&
           get_u32(login_frame.data() + at::login_uid) == 77;
}

}  // namespace kb
