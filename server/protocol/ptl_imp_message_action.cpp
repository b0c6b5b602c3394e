/*
 * Packs and reads the message_action record's fields in the order wire() lists.
 */
#include "protocol/ptl_imp_message_action.h"

bool Tptl_imp_message_action_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_message_action_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}
