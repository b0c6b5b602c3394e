/*
 * Packs and reads the market_request record's fields in the order wire() lists.
 */
#include "protocol/ptl_imp_market_request.h"

bool Tptl_imp_market_request_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_market_request_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
