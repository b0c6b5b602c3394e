/*
 * Packs and reads the login_fast record's fields in the order wire() lists.
 */
#include "protocol/ptl_imp_login_fast.h"

bool Tptl_imp_login_fast_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_login_fast_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
