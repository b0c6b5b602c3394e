/*
 * Packs and reads the market_response record's fields in the order wire() lists.
 */
#include "protocol/ptl_imp_market_response.h"

bool Tptl_imp_market_response_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_market_response_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
