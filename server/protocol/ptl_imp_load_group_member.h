// load_group_member: the kernel asks ztlogin for a group's member lists, enclosing the frame it holds back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_frame.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

// The fixed fields of the request, which the answer repeats unchanged.
struct Tptl_group_member_head {
    uint16_t version = ptl_version::record;
    uint32_t group_gid = 0;
    uint32_t send_uid = 0;
    uint32_t socket_id = 0;
    bool deliver = false;

    auto wire() { return std::tie(version, group_gid, send_uid, socket_id, deliver); }
    bool operator==(const Tptl_group_member_head&) const = default;
};

struct Tptl_imp_load_group_member : Tptl_group_member_head {
    bool operator==(const Tptl_imp_load_group_member&) const = default;
};

class Tptl_imp_load_group_member_pack : public Tptl_imp_load_group_member, public Tptl_put {
  public:
    Tptl_imp_load_group_member_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: the fields, u16 n and the n bytes of the enclosed frame, the trailer. An
    // enclosed frame that does not fit is left out whole (n = 0); false then.
    bool pack_frame(std::span<const uint8_t> enclosed);
};

class Tptl_imp_load_group_member_unpack : public Tptl_imp_load_group_member, public Tptl_get {
  public:
    Tptl_imp_load_group_member_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: the enclosed frame in place; empty when its announced length is above max or
    // beyond the bytes present.
    std::span<const uint8_t> unpack_frame(std::size_t max = ptl_max_enclosed) { return GetBlock(max); }
};
