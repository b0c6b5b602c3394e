/*
 * Writes and reads the 6-byte heartbeat body by hand: a u16 version and a u32 uid.
 */
#include "protocol/ptl_imp_heartbeat.h"

bool Tptl_imp_heartbeat_pack::pack(std::size_t tail) {
    if (!BeginBody(6 + tail)) return false;
    PutUint16(version);
    PutUint32(uid);
    return true;
}

bool Tptl_imp_heartbeat_unpack::unpack() {
    version = GetUint16();
    uid = GetUint32();
    // A frame too short for either field returns false.
    return !Missed();
}
