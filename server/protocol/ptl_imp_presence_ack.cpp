/*
 * Packs and reads presence_ack frames: the fields, then count u32 uids, with pack_uids keeping the
 * uids that fit.
 */
#include "protocol/ptl_imp_presence_ack.h"

bool Tptl_imp_presence_ack_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_presence_ack_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_presence_ack_pack::pack_uids(std::span<const uint32_t> uids) {
    Reset();
    count = 0;
    const bool wrote = pack();
    const std::size_t k = FinishWithUids(wrote, uids);
    count = static_cast<uint16_t>(k);
    // False when the fields were cut or any uid was left out.
    return Done() && wrote && k == uids.size();
}

std::vector<uint32_t> Tptl_imp_presence_ack_unpack::unpack_uids() {
    return GetUint32List(count);
}
