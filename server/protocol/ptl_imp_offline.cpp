#include "protocol/ptl_imp_offline.h"

bool Tptl_imp_offline_pack::pack(std::size_t tail) {
    if (!BeginBody(7 + tail)) return false;
    PutUint16(version);
    PutUint32(uid);
    PutUint08(state);
    return true;
}

bool Tptl_imp_offline_unpack::unpack() {
    version = GetUint16();
    uid = GetUint32();
    state = GetUint08();
    return !Missed();
}
