/*
 * Packs and reads the presence list that follows the two fixed fields. pack_states writes the
 * fields with list_length 0, then patches list_length once it knows how many entries fit.
 * unpack_states reads the count and only the entries the body actually holds.
 */
#include "protocol/ptl_imp_broadcast_state.h"

#include <algorithm>

bool Tptl_imp_broadcast_state_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_broadcast_state_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

bool Tptl_imp_broadcast_state_pack::pack_states(std::span<const Tptl_state_entry> states) {
    Reset();
    list_length = 0;
    // The 2 reserved bytes keep room for the list's count after the fields.
    const bool wrote = pack(2);
    std::size_t k = 0;
    if (wrote) {
        // list_length is a u16 too, which bounds the entries as much as the count does.
        k = std::min({states.size(), std::size_t{(0xFFFF - 2) / 5}, EntriesThatFit(5, 2)});
        // Each entry is a u32 uid plus a u8 state, 5 bytes, after a 2-byte count: 3 entries give
        // list_length 17.
        list_length = static_cast<uint16_t>(2 + 5 * k);
        // list_length is the last field pack wrote, so it sits in the 2 bytes just before the
        // current position.
        PatchUint16(GetPosition() - 2, list_length);
        PutUint16(static_cast<uint16_t>(k));
        for (std::size_t i = 0; i < k; ++i) {
            PutUint32(states[i].uid);
            PutUint08(states[i].state);
        }
    }
    // Dropped entries are reported through MarkShortened as well as through the false return.
    if (k < states.size()) MarkShortened();
    return Done() && wrote && k == states.size();
}

std::vector<Tptl_state_entry> Tptl_imp_broadcast_state_unpack::unpack_states() {
    if (BodyRemaining() < 2) {
        missed = true;
        return {};
    }
    const std::size_t announced = GetUint16();
    const std::size_t k = EntriesLeft(announced, 5);
    // A count larger than the body can hold yields the entries present and sets missed.
    if (k < announced) missed = true;
    std::vector<Tptl_state_entry> states(k);
    for (auto& entry : states) {
        entry.uid = GetUint32();
        entry.state = GetUint08();
    }
    return states;
}
