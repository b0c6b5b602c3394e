/*
 * Packs and reads the offline record's fields in wire() order.
 */
#include "protocol/ptl_imp_offline.h"

bool Tptl_imp_offline_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_offline_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
