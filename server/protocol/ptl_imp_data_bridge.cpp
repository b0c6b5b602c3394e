#include "protocol/ptl_imp_data_bridge.h"

bool Tptl_imp_data_bridge_pack::pack(std::size_t tail) {
    if (!BeginBody(22 + tail)) return false;
    PutUint16(version);
    PutUint32(reserved_2);
    PutUint32(socket_id);
    PutUint32(group_gid);
    PutUint32(send_uid);
    PutUint32(recv_uid);
    return true;
}

bool Tptl_imp_data_bridge_unpack::unpack() {
    version = GetUint16();
    reserved_2 = GetUint32();
    socket_id = GetUint32();
    group_gid = GetUint32();
    send_uid = GetUint32();
    recv_uid = GetUint32();
    return !Missed();
}

bool Tptl_imp_data_bridge_pack::pack_frame(std::span<const uint8_t> enclosed) {
    Reset();
    const bool fixed = pack(2);
    return FinishWithBlock(fixed, enclosed);
}
