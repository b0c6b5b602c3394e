// load_group_member_ret: ztlogin's answer with a group's member and mute lists, and the member
// block it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_imp_load_group_member.h"
#include "protocol/ptl_put.h"

// [u16 count][count x u32 member][u16 count][count x u32 muted] in at most max bytes: members
// first, then muted uids, each count matching the uids kept. *shortened tells whether any were
// left out.
std::vector<uint8_t> ptl_member_block(std::span<const uint32_t> members, std::span<const uint32_t> muted,
                                      std::size_t max = ptl_max_member_block, bool* shortened = nullptr);
// Reads a member block; the counts are bounded by the bytes of the block. False when it is
// shorter than its counts say.
bool ptl_read_member_block(std::span<const uint8_t> block, std::vector<uint32_t>& members,
                           std::vector<uint32_t>& muted);

struct Tptl_imp_load_group_member_ret : Tptl_group_member_head {
    bool operator==(const Tptl_imp_load_group_member_ret&) const = default;
};

class Tptl_imp_load_group_member_ret_pack : public Tptl_imp_load_group_member_ret, public Tptl_put {
  public:
    Tptl_imp_load_group_member_ret_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: the fields, u16 n and the enclosed frame (left out whole when it does not
    // fit), u16 m and the member block of the uids that fit (at most 12288 bytes), the trailer.
    // False when anything was left out.
    bool pack_members(std::span<const uint8_t> enclosed, std::span<const uint32_t> members,
                      std::span<const uint32_t> muted);
};

class Tptl_imp_load_group_member_ret_unpack : public Tptl_imp_load_group_member_ret, public Tptl_get {
  public:
    Tptl_imp_load_group_member_ret_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: the enclosed frame in place (empty when above max or not all there).
    std::span<const uint8_t> unpack_frame(std::size_t max = ptl_max_enclosed) { return GetBlock(max); }
    // After unpack_frame: the member block in place.
    std::span<const uint8_t> unpack_block(std::size_t max = ptl_max_member_block) { return GetBlock(max); }
    // After unpack: both parts, the lists read from the block (see ptl_read_member_block).
    bool unpack_members(std::span<const uint8_t>& enclosed, std::vector<uint32_t>& members,
                        std::vector<uint32_t>& muted);
};
