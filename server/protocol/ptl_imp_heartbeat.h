// heartbeat: a connection is alive; the kernel echoes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_heartbeat {
    uint16_t version = ptl_version::record;
    uint32_t uid = 0;

    auto wire() { return std::tie(version, uid); }
    bool operator==(const Tptl_imp_heartbeat&) const = default;
};

class Tptl_imp_heartbeat_pack : public Tptl_imp_heartbeat, public Tptl_put {
  public:
    Tptl_imp_heartbeat_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_heartbeat_unpack : public Tptl_imp_heartbeat, public Tptl_get {
  public:
    Tptl_imp_heartbeat_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
