/*
 * Packs and reads the bridge fields in wire() order; pack_frame starts over and keeps 2 bytes for
 * the enclosed frame's length.
 */
#include "protocol/ptl_imp_data_bridge.h"

bool Tptl_imp_data_bridge_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_data_bridge_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_data_bridge_pack::pack_frame(std::span<const uint8_t> enclosed) {
    Reset();
    const bool fixed = pack(2);
    return FinishWithBlock(fixed, enclosed);
}
