/*
 * Packs and reads the offline notice fields through wire(), and copy_from takes them from a
 * data_server message.
 */
#include "protocol/ptl_imp_data_offline.h"

#include <cstring>

bool Tptl_imp_data_offline_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_data_offline_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

void Tptl_imp_data_offline::copy_from(const Tptl_imp_data_server& data) {
    server_mid = data.server_mid;
    send_uid = data.send_uid;
    recv_uid = data.recv_uid;
    data_action = data.data_action;
    static_assert(sizeof pushtext == sizeof data.pushtext);
    std::memcpy(pushtext, data.pushtext, sizeof pushtext);
    // Forcing the last byte to NUL keeps pushtext terminated even when the source filled all 2048
    // bytes.
    pushtext[sizeof pushtext - 1] = '\0';
}
