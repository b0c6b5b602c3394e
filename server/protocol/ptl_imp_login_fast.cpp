#include "protocol/ptl_imp_login_fast.h"

bool Tptl_imp_login_fast_pack::pack(std::size_t tail) {
    if (!BeginBody(29 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(login_value);
    PutUint08(kind);
    PutUint08(carried_7);
    PutUint32(uid);
    PutUint08(state);
    PutUint64(carried_13);
    PutUint08(carried_21);
    PutUint16(carried_22);
    PutUint32(socket_id);
    full = PutStringFit(ptl_field_text(key), tail) && full;
    return full;
}

bool Tptl_imp_login_fast_unpack::unpack() {
    version = GetUint16();
    login_value = GetUint32();
    kind = GetUint08();
    carried_7 = GetUint08();
    uid = GetUint32();
    state = GetUint08();
    carried_13 = GetUint64();
    carried_21 = GetUint08();
    carried_22 = GetUint16();
    socket_id = GetUint32();
    GetString(key);
    return !Missed();
}
