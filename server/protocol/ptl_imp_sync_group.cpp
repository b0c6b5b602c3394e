#include "protocol/ptl_imp_sync_group.h"

bool Tptl_imp_sync_group_pack::pack(std::size_t tail) {
    if (!BeginBody(24 + tail)) return false;
    bool full = true;
    PutUint16(version);
    PutUint32(uid);
    PutUint32(group_gid);
    PutUint32(other_uid);
    PutUint64(carried_14);
    full = PutStringFit(ptl_field_text(carried_text), 1 + tail) && full;
    PutUint08(operation);
    return full;
}

bool Tptl_imp_sync_group_unpack::unpack() {
    version = GetUint16();
    uid = GetUint32();
    group_gid = GetUint32();
    other_uid = GetUint32();
    carried_14 = GetUint64();
    GetString(carried_text);
    operation = GetUint08();
    return !Missed();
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
    if (BodyRemaining() < 2) {
        missed = true;
        return {};
    }
    return GetUint32List(GetUint16());
}

bool Tptl_imp_sync_group_unpack::unpack_rule(uint32_t& rule_uid, uint8_t& rule) {
    if (BodyRemaining() < 5) {
        missed = true;
        return false;
    }
    rule_uid = GetUint32();
    rule = GetUint08();
    return true;
}
