#include "protocol/ptl_imp_friend_update.h"

bool Tptl_imp_friend_update_pack::pack(std::size_t tail) {
    if (!BeginBody(15 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(reserved_2);
    PutUint32(uid);
    PutSwitch(add);
    PutSwitch(notice);
    full = PutStringFit(ptl_field_text(text), 2 + tail) && full;
    PutUint16(count);
    return full;
}

bool Tptl_imp_friend_update_unpack::unpack() {
    version = GetUint16();
    reserved_2 = GetUint32();
    uid = GetUint32();
    add = GetSwitch();
    notice = GetSwitch();
    GetString(text);
    count = GetUint16();
    return !Missed();
}

bool Tptl_imp_friend_update_pack::pack_uids(std::span<const uint32_t> uids) {
    Reset();
    count = 0;
    const bool full = pack();
    const std::size_t k = FinishWithUids(GetPosition() > GetMark(), uids);
    count = static_cast<uint16_t>(k);
    return Done() && full && k == uids.size();
}

std::vector<uint32_t> Tptl_imp_friend_update_unpack::unpack_uids() {
    return GetUint32List(count);
}
