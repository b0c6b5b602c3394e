#include "protocol/ptl_imp_market_request.h"

bool Tptl_imp_market_request_pack::pack(std::size_t tail) {
    if (!BeginBody(20 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(reserved_2);
    PutUint32(event_id);
    PutUint32(answer_uid);
    PutUint32(uid);
    full = PutStringFit(ptl_field_text(request_name), 1 + tail) && full;
    full = PutStringFit(ptl_field_text(request_message), tail) && full;
    return full;
}

bool Tptl_imp_market_request_unpack::unpack() {
    version = GetUint16();
    reserved_2 = GetUint32();
    event_id = GetUint32();
    answer_uid = GetUint32();
    uid = GetUint32();
    GetString(request_name);
    GetString(request_message);
    return !Missed();
}
