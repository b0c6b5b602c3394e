#include "protocol/ptl_imp_data_offline.h"

#include <cstring>

bool Tptl_imp_data_offline_pack::pack(std::size_t tail) {
    if (!BeginBody(20 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint64(server_mid);
    PutUint32(send_uid);
    PutUint32(recv_uid);
    PutUint08(data_action);
    full = PutStringFit(ptl_field_text(pushtext), tail) && full;
    return full;
}

bool Tptl_imp_data_offline_unpack::unpack() {
    version = GetUint16();
    server_mid = GetUint64();
    send_uid = GetUint32();
    recv_uid = GetUint32();
    data_action = GetUint08();
    GetString(pushtext);
    return !Missed();
}

void Tptl_imp_data_offline::copy_from(const Tptl_imp_data_server& data) {
    server_mid = data.server_mid;
    send_uid = data.send_uid;
    recv_uid = data.recv_uid;
    data_action = data.data_action;
    static_assert(sizeof pushtext == sizeof data.pushtext);
    std::memcpy(pushtext, data.pushtext, sizeof pushtext);
    pushtext[sizeof pushtext - 1] = '\0';
}
