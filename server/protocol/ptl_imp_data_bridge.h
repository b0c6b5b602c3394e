// data_bridge: a finished frame that ztlogin asks the kernel to pass on.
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

struct Tptl_imp_data_bridge {
    uint16_t version = ptl_version::record;
    uint32_t reserved_2 = 0;
    uint32_t socket_id = 0;
    uint32_t group_gid = 0;
    uint32_t send_uid = 0;
    uint32_t recv_uid = 0;

    auto wire() { return std::tie(version, reserved_2, socket_id, group_gid, send_uid, recv_uid); }
    bool operator==(const Tptl_imp_data_bridge&) const = default;
};

class Tptl_imp_data_bridge_pack : public Tptl_imp_data_bridge, public Tptl_put {
  public:
    Tptl_imp_data_bridge_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: the fields, u16 n and the n bytes of the enclosed frame, the trailer. An
    // enclosed frame that does not fit is left out whole (n = 0); false then.
    bool pack_frame(std::span<const uint8_t> enclosed);
};

class Tptl_imp_data_bridge_unpack : public Tptl_imp_data_bridge, public Tptl_get {
  public:
    Tptl_imp_data_bridge_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: the enclosed frame in place; empty when its announced length is above max or
    // beyond the bytes present.
    std::span<const uint8_t> unpack_frame(std::size_t max = ptl_max_enclosed) { return GetBlock(max); }
};
