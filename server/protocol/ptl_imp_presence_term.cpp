/*
 * Packs and reads the presence_term record's fields in the order wire() lists.
 */
#include "protocol/ptl_imp_presence_term.h"

bool Tptl_imp_presence_term_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_presence_term_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
