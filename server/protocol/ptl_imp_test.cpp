#include "protocol/ptl_imp_test.h"

bool Tptl_imp_test_pack::pack(std::size_t tail) {
    if (!BeginBody(11 + tail)) return false;
    PutUint16(version);
    PutUint08(reply);
    PutUint08(kind);
    PutUint08(carried_4);
    PutUint32(carried_5);
    PutUint16(carried_9);
    return true;
}

bool Tptl_imp_test_unpack::unpack() {
    version = GetUint16();
    reply = GetUint08();
    kind = GetUint08();
    carried_4 = GetUint08();
    carried_5 = GetUint32();
    carried_9 = GetUint16();
    return !Missed();
}
