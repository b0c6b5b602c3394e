/*
 * Packs and reads the client message fields through wire(). copy_from fills them from the
 * data_server message that ztlogin handed to the kernel.
 */
#include "protocol/ptl_imp_data_client.h"

#include <cstring>

bool Tptl_imp_data_client_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_data_client_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

void Tptl_imp_data_client::copy_from(const Tptl_imp_data_server& data) {
    client_mid = data.client_mid;
    group_gid = data.group_gid;
    send_uid = data.send_uid;
    recv_uid = data.recv_uid;
    ref_mid = data.ref_mid;
    server_mid = data.server_mid;
    send_time = data.send_time;
    send_post = data.send_post;
    recv_post = data.recv_post;
    static_assert(sizeof content == sizeof data.content);
    // content is copied whole and its last byte then forced to NUL, so even a source that fills
    // all 8192 bytes gives a terminated string.
    std::memcpy(content, data.content, sizeof content);
    content[sizeof content - 1] = '\0';
}
