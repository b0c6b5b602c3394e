/*
 * Packs and reads sync_user frames, either plain or with a notice tail. The new-user tail is u16
 * order, u32 did and two strings; the department tail is u32 did, u32 pid, a string and u16 order.
 * The wide overloads convert to UTF-8 and call the narrow ones. Each unpack method clears the miss
 * flag while it reads its tail, so its result reflects only the tail. It then restores any earlier
 * miss.
 */
#include "protocol/ptl_imp_sync_user.h"

bool Tptl_imp_sync_user_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_sync_user_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_sync_user_pack::pack_user_notice(uint16_t order, uint32_t did, std::string_view name,
                                               std::string_view show) {
    Reset();
    // Reserves room for the tail's fixed part: 2 bytes for order, 4 for did, and one byte for each
    // string.
    const bool full = pack(2 + 4 + 1 + 1);
    bool texts = true;
    if (GetPosition() > GetMark()) {
        PutUint16(order);
        PutUint32(did);
        // Both strings are written even if the first was cut, because texts is evaluated after the
        // call; texts turns false if either string was cut.
        texts = PutStringFit(name, 1) && texts;
        texts = PutStringFit(show, 0) && texts;
    }
    return Done() && full && texts;
}

bool Tptl_imp_sync_user_pack::pack_user_notice(uint16_t order, uint32_t did, std::wstring_view name,
                                               std::wstring_view show) {
    // The converted strings are temporaries that live until the call returns, so the views stay
    // valid for the whole call.
    return pack_user_notice(order, did, std::string_view(unicode_to_utf8(name)),
                            std::string_view(unicode_to_utf8(show)));
}

bool Tptl_imp_sync_user_pack::pack_dept_notice(uint32_t did, uint32_t pid, std::string_view name,
                                               uint16_t order) {
    Reset();
    const bool full = pack(4 + 4 + 1 + 2);
    bool text = true;
    if (GetPosition() > GetMark()) {
        PutUint32(did);
        PutUint32(pid);
        // Only a cut name makes text false; order is still written after it.
        text = PutStringFit(name, 2);
        PutUint16(order);
    }
    return Done() && full && text;
}

bool Tptl_imp_sync_user_pack::pack_dept_notice(uint32_t did, uint32_t pid, std::wstring_view name,
                                               uint16_t order) {
    return pack_dept_notice(did, pid, std::string_view(unicode_to_utf8(name)), order);
}

bool Tptl_imp_sync_user_unpack::unpack_user_notice(Tptl_user_notice& notice) {
    const bool before = Missed();
    missed = false;
    notice.order = GetUint16();
    notice.did = GetUint32();
    GetString(notice.name);
    GetString(notice.show);
    const bool ok = !Missed();
    // An earlier miss stays recorded even when this tail was read in full.
    missed = missed || before;
    return ok;
}

bool Tptl_imp_sync_user_unpack::unpack_dept_notice(Tptl_dept_notice& notice) {
    const bool before = Missed();
    missed = false;
    notice.did = GetUint32();
    notice.pid = GetUint32();
    GetString(notice.name);
    notice.order = GetUint16();
    const bool ok = !Missed();
    missed = missed || before;
    return ok;
}
