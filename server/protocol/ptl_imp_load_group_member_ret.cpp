/*
 * Builds and reads load_group_member_ret frames: the record's fields, then a u16-length enclosed
 * frame, then a u16-length member block. ptl_member_block writes two counted uid lists, members
 * then muted, keeping only what fits. ptl_read_member_block reads them back, with each count
 * bounded by the bytes left. pack_members resets the frame, packs the fields with room kept for
 * the tail, then adds both parts. unpack_members needs unpack to have run first, and reads the
 * frame before the block.
 */
#include "protocol/ptl_imp_load_group_member_ret.h"

#include <algorithm>

bool Tptl_imp_load_group_member_ret_pack::pack(std::size_t tail) {
    return ptl_put_fields(*this, wire(), tail);
}

bool Tptl_imp_load_group_member_ret_unpack::unpack() {
    return ptl_get_fields(*this, wire());
}

std::vector<uint8_t> ptl_member_block(std::span<const uint32_t> members, std::span<const uint32_t> muted,
                                      std::size_t max, bool* shortened) {
    // The limit never goes above Tptl_parent::kMaxSize. Below 4 bytes not even the two counts fit,
    // so the result is empty and marked shortened.
    max = std::min(max, Tptl_parent::kMaxSize);
    if (max < 4) {
        if (shortened != nullptr) *shortened = true;
        return {};
    }
    // Members take the room left after both counts, and muted uids get what remains. With max 20,
    // 3 members and 2 muted: km = min(3, 16/4) = 3, then ku = min(2, (20-4-12)/4) = 1.
    const std::size_t km = std::min({members.size(), std::size_t{0xFFFF}, (max - 4) / 4});
    const std::size_t ku = std::min({muted.size(), std::size_t{0xFFFF}, (max - 4 - 4 * km) / 4});
    if (shortened != nullptr) *shortened = km < members.size() || ku < muted.size();
    Tptl_put_mem block(static_cast<int>(4 + 4 * (km + ku)));
    block.PutUint16(static_cast<uint16_t>(km));
    for (std::size_t i = 0; i < km; ++i) block.PutUint32(members[i]);
    block.PutUint16(static_cast<uint16_t>(ku));
    for (std::size_t i = 0; i < ku; ++i) block.PutUint32(muted[i]);
    return {block.Data(), block.Data() + block.GetPosition()};
}

bool ptl_read_member_block(std::span<const uint8_t> block, std::vector<uint32_t>& members,
                           std::vector<uint32_t>& muted) {
    members.clear();
    muted.clear();
    Tptl_get_mem reader(block.data(), static_cast<int>(std::min(block.size(), Tptl_parent::kMaxSize)));
    bool whole = true;
    for (auto* list : {&members, &muted}) {
        // If no u16 count is left, the result is false; members read so far stay filled.
        if (reader.Remaining() < 2) return false;
        const std::size_t announced = reader.GetUint16();
        const std::size_t k = std::min(announced, reader.Remaining() / 4);
        // A count above the uids actually present keeps only those present and makes the result
        // false.
        whole = whole && k == announced;
        list->resize(k);
        for (auto& uid : *list) uid = reader.GetUint32();
    }
    return whole;
}

bool Tptl_imp_load_group_member_ret_pack::pack_members(std::span<const uint8_t> enclosed,
                                                       std::span<const uint32_t> members,
                                                       std::span<const uint32_t> muted) {
    Reset();
    // The least the tail takes: two lengths and an empty member block.
    constexpr std::size_t least_tail = 2 + 2 + 4;
    // If even the fields plus the smallest tail do not fit, the frame is closed, marked shortened,
    // with no tail.
    if (!pack(least_tail)) {
        MarkShortened();
        Done();
        return false;
    }
    // The enclosed frame goes in whole or not at all. It needs its own bytes, both lengths and an
    // empty block's 4 bytes.
    const bool frame_fits = enclosed.size() <= 0xFFFF && HasRoom(2 + enclosed.size() + 2 + 4);
    const std::size_t n = frame_fits ? enclosed.size() : 0;
    PutUint16(static_cast<uint16_t>(n));
    PutMemory(enclosed.data(), n);
    bool lists_cut = false;
    // The block may use what is free after the trailer and its own u16 length, capped at
    // ptl_max_member_block.
    const std::size_t room = std::min(ptl_max_member_block, Free() - kTrailerSize - 2);
    const std::vector<uint8_t> block = ptl_member_block(members, muted, room, &lists_cut);
    PutUint16(static_cast<uint16_t>(block.size()));
    PutMemory(block.data(), block.size());
    if (!frame_fits || lists_cut) MarkShortened();
    return Done() && frame_fits && !lists_cut;
}

bool Tptl_imp_load_group_member_ret_unpack::unpack_members(std::span<const uint8_t>& enclosed,
                                                           std::vector<uint32_t>& members,
                                                           std::vector<uint32_t>& muted) {
    enclosed = unpack_frame();
    const std::span<const uint8_t> block = unpack_block();
    // False when the block's counts ran past its bytes or the reader recorded a miss.
    return ptl_read_member_block(block, members, muted) && !Missed();
}
