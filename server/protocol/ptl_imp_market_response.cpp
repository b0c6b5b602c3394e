#include "protocol/ptl_imp_market_response.h"

bool Tptl_imp_market_response_pack::pack(std::size_t tail) {
    if (!BeginBody(17 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(reserved_2);
    PutUint32(ruid);
    PutUint32(auid);
    PutUint08(astate);
    PutSwitch(allow);
    full = PutStringFit(ptl_field_text(aname), tail) && full;
    return full;
}

bool Tptl_imp_market_response_unpack::unpack() {
    version = GetUint16();
    reserved_2 = GetUint32();
    ruid = GetUint32();
    auid = GetUint32();
    astate = GetUint08();
    allow = GetSwitch();
    GetString(aname);
    return !Missed();
}
