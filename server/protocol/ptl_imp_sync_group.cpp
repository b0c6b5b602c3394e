/*
 * Packs and reads sync_group frames with one of two tails after the fields: a u16 count with uids,
 * or a u32 uid with a u8 rule. Each pack method resets, packs the fields while keeping room for
 * its tail, and writes the tail only if the fields went in.
 */
#include "protocol/ptl_imp_sync_group.h"

bool Tptl_imp_sync_group_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_sync_group_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_sync_group_pack::pack_uids(std::span<const uint32_t> uids) {
    Reset();
    const bool full = pack(2);
    // The count is no field of this record: it follows the fixed part in the room pack kept for it.
    const bool wrote = GetPosition() > GetMark();
    if (wrote) PutUint16(0);
    const std::size_t k = FinishWithUids(wrote, uids);
    return Done() && full && k == uids.size();
}

bool Tptl_imp_sync_group_pack::pack_rule(uint32_t rule_uid, uint8_t rule) {
    Reset();
    const bool full = pack(5);
    if (GetPosition() > GetMark()) {
        PutUint32(rule_uid);
        PutUint08(rule);
    }
    return Done() && full;
}

std::vector<uint32_t> Tptl_imp_sync_group_unpack::unpack_uids() {
    // With fewer than 2 bytes left for the count, the frame is marked missed and no uids are
    // returned.
    if (BodyRemaining() < 2) {
        missed = true;
        return {};
    }
    return GetUint32List(GetUint16());
}

bool Tptl_imp_sync_group_unpack::unpack_rule(uint32_t& rule_uid, uint8_t& rule) {
    // The tail needs 5 bytes. With fewer, the frame is marked missed and both outputs stay
    // unchanged.
    if (BodyRemaining() < 5) {
        missed = true;
        return false;
    }
    rule_uid = GetUint32();
    rule = GetUint08();
    return true;
}
