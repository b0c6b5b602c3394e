/*
 * Writes and reads the friend_init fields by hand: a u16, three u32, a switch byte, a u8 and the
 * u16 count. The count u32 uids follow them.
 */
#include "protocol/ptl_imp_friend_init.h"

bool Tptl_imp_friend_init_pack::pack(std::size_t tail) {
    // 18 is the size of the fields written below: 2 + 4 + 4 + 4 + 1 + 1 + 2.
    if (!BeginBody(18 + tail)) return false;
    PutUint16(version);
    PutUint32(login_value);
    PutUint32(reserved_6);
    PutUint32(uid);
    PutSwitch(publish);
    PutUint08(state);
    PutUint16(count);
    return true;
}

bool Tptl_imp_friend_init_unpack::unpack() {
    version = GetUint16();
    login_value = GetUint32();
    reserved_6 = GetUint32();
    uid = GetUint32();
    publish = GetSwitch();
    state = GetUint08();
    count = GetUint16();
    // One check at the end covers every field, because missed stays set after the first short
    // read.
    return !Missed();
}

bool Tptl_imp_friend_init_pack::pack_uids(std::span<const uint32_t> uids) {
    Reset();
    count = 0;
    // Unlike friend_update, here only a successful pack lets the uids be appended.
    const bool wrote = pack();
    const std::size_t k = FinishWithUids(wrote, uids);
    count = static_cast<uint16_t>(k);
    return Done() && wrote && k == uids.size();
}

std::vector<uint32_t> Tptl_imp_friend_init_unpack::unpack_uids() {
    return GetUint32List(count);
}
