#include "protocol/ptl_imp_message_action.h"

bool Tptl_imp_message_action_pack::pack(std::size_t tail) {
    if (!BeginBody(40 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(user_uid);
    PutUint32(group_gid);
    PutUint64(server_mid);
    PutUint32(send_uid);
    PutUint32(recv_uid);
    PutUint32(send_post);
    PutUint32(recv_post);
    PutUint32(sync_status);
    PutSwitch(other_side);
    full = PutStringFit(ptl_field_text(content), tail) && full;
    return full;
}

bool Tptl_imp_message_action_unpack::unpack() {
    version = GetUint16();
    user_uid = GetUint32();
    group_gid = GetUint32();
    server_mid = GetUint64();
    send_uid = GetUint32();
    recv_uid = GetUint32();
    send_post = GetUint32();
    recv_post = GetUint32();
    sync_status = GetUint32();
    other_side = GetSwitch();
    GetString(content);
    return !Missed();
}
