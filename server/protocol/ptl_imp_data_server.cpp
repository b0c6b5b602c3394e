#include "protocol/ptl_imp_data_server.h"

bool Tptl_imp_data_server_pack::pack(std::size_t tail) {
    if (!BeginBody(61 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(client_mid);
    PutUint32(reserved_6);
    PutUint32(socket_id);
    PutUint32(group_gid);
    PutUint32(send_uid);
    PutUint32(recv_uid);
    PutUint64(ref_mid);
    PutUint64(server_mid);
    PutUint64(send_time);
    PutUint32(send_post);
    PutUint32(recv_post);
    PutUint08(data_action);
    full = PutStringFit(ptl_field_text(pushtext), 1 + tail) && full;
    full = PutStringFit(ptl_field_text(content), tail) && full;
    return full;
}

bool Tptl_imp_data_server_unpack::unpack() {
    version = GetUint16();
    client_mid = GetUint32();
    reserved_6 = GetUint32();
    socket_id = GetUint32();
    group_gid = GetUint32();
    send_uid = GetUint32();
    recv_uid = GetUint32();
    ref_mid = GetUint64();
    server_mid = GetUint64();
    send_time = GetUint64();
    send_post = GetUint32();
    recv_post = GetUint32();
    data_action = GetUint08();
    GetString(pushtext);
    GetString(content);
    return !Missed();
}
