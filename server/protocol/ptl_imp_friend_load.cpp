/*
 * Packs and reads the friend_load fields in wire() order through the shared field helpers.
 */
#include "protocol/ptl_imp_friend_load.h"

bool Tptl_imp_friend_load_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_friend_load_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
