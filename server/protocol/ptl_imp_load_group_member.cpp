/*
 * Writes and reads the 15 fixed bytes by hand: a u16 version, three u32 and one switch byte.
 * pack_frame then appends the held-back frame as a length-prefixed block.
 */
#include "protocol/ptl_imp_load_group_member.h"

bool Tptl_imp_load_group_member_pack::pack(std::size_t tail) {
    if (!BeginBody(15 + tail)) return false;
    PutUint16(version);
    PutUint32(group_gid);
    PutUint32(send_uid);
    PutUint32(socket_id);
    PutSwitch(deliver);
    return true;
}

bool Tptl_imp_load_group_member_unpack::unpack() {
    version = GetUint16();
    group_gid = GetUint32();
    send_uid = GetUint32();
    socket_id = GetUint32();
    deliver = GetSwitch();
    return !Missed();
}

bool Tptl_imp_load_group_member_pack::pack_frame(std::span<const uint8_t> enclosed) {
    Reset();
    // 2 bytes are kept free for the enclosed frame's u16 length.
    const bool fixed = pack(2);
    return FinishWithBlock(fixed, enclosed);
}
