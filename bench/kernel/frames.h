// The frames the generator sends, built with the protocol library, and the frame offsets of the
// few fields it stamps in place or reads back without decoding the whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kb {

using Bytes = std::vector<uint8_t>;

Bytes user_login(uint32_t uid, uint8_t state);
Bytes server_login(uint32_t pid, std::string_view key);
Bytes heartbeat(uint32_t uid);
// A message from ztlogin: to recv_uid, or to the members of gid when gid is not 0. socket_id is
// the posting connection, which the relay leaves out.
Bytes data_server(uint32_t send_uid, uint32_t recv_uid, uint32_t gid, uint32_t socket_id,
                  size_t content_bytes);
// A user's own presence change (sync_user mode 0).
Bytes presence_change(uint32_t uid, uint8_t state);
// ztlogin's answer to a member request: the request's fields and held-back frame, then the list.
Bytes member_answer(std::span<const uint8_t> request, const std::vector<uint32_t>& members);

namespace at {
constexpr size_t login_kind = 16;
constexpr size_t login_uid = 18;
constexpr size_t login_socket_id = 34;
constexpr size_t sent_recv_uid = 32;
constexpr size_t sent_server_mid = 44;
constexpr size_t sent_send_time = 52;
constexpr size_t delivered_server_mid = 36;
constexpr size_t delivered_send_time = 44;
constexpr size_t states_count = 14;
constexpr size_t states_first = 16;
}  // namespace at

inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p) {
    return get_u16(p) | (static_cast<uint32_t>(get_u16(p + 2)) << 16);
}
inline uint64_t get_u64(const uint8_t* p) {
    return get_u32(p) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t command_of(std::span<const uint8_t> f) {
    return f.size() >= 10 ? get_u32(f.data() + 6) : 0;
}

// The offsets above agree with the library's own reading of the records.
bool offsets_hold();

}  // namespace kb
