#include "protocol/ptl_imp_data_client.h"

#include <cstring>

bool Tptl_imp_data_client_pack::pack(std::size_t tail) {
    if (!BeginBody(51 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(client_mid);
    PutUint32(group_gid);
    PutUint32(send_uid);
    PutUint32(recv_uid);
    PutUint64(ref_mid);
    PutUint64(server_mid);
    PutUint64(send_time);
    PutUint32(send_post);
    PutUint32(recv_post);
    full = PutStringFit(ptl_field_text(content), tail) && full;
    return full;
}

bool Tptl_imp_data_client_unpack::unpack() {
    version = GetUint16();
    client_mid = GetUint32();
    group_gid = GetUint32();
    send_uid = GetUint32();
    recv_uid = GetUint32();
    ref_mid = GetUint64();
    server_mid = GetUint64();
    send_time = GetUint64();
    send_post = GetUint32();
    recv_post = GetUint32();
    GetString(content);
    return !Missed();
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
    std::memcpy(content, data.content, sizeof content);
    content[sizeof content - 1] = '\0';
}
