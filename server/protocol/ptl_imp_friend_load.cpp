#include "protocol/ptl_imp_friend_load.h"

bool Tptl_imp_friend_load_pack::pack(std::size_t tail) {
    if (!BeginBody(15 + tail)) return false;
    PutUint16(version);
    PutUint32(login_value);
    PutUint32(reserved_6);
    PutUint32(uid);
    PutUint08(state);
    return true;
}

bool Tptl_imp_friend_load_unpack::unpack() {
    version = GetUint16();
    login_value = GetUint32();
    reserved_6 = GetUint32();
    uid = GetUint32();
    state = GetUint08();
    return !Missed();
}
