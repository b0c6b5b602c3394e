/*
 * Packs and reads the friend_update fields through wire(); pack_uids appends as many uids as fit.
 */
#include "protocol/ptl_imp_friend_update.h"

bool Tptl_imp_friend_update_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_friend_update_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_friend_update_pack::pack_uids(std::span<const uint32_t> uids) {
    Reset();
    count = 0;
    const bool full = pack();
    // Uids are appended whenever any field was written, even if pack reported a cut text; full
    // then makes the result false.
    const std::size_t k = FinishWithUids(GetPosition() > GetMark(), uids);
    count = static_cast<uint16_t>(k);
    return Done() && full && k == uids.size();
}

std::vector<uint32_t> Tptl_imp_friend_update_unpack::unpack_uids() {
    return GetUint32List(count);
}
