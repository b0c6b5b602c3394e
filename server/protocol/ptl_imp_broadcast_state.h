// broadcast_state: presence changes that the kernel sends to clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_state_entry {
    uint32_t uid = 0;
    uint8_t state = 0;
    bool operator==(const Tptl_state_entry&) const = default;
};

struct Tptl_imp_broadcast_state {
    uint16_t version = ptl_version::record;
    uint16_t list_length = 0;  // 2 + 5 x count

    auto wire() { return std::tie(version, list_length); }
    bool operator==(const Tptl_imp_broadcast_state&) const = default;
};

class Tptl_imp_broadcast_state_pack : public Tptl_imp_broadcast_state, public Tptl_put {
  public:
    Tptl_imp_broadcast_state_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: list_length and the list [u16 count][count x (u32 uid, u8 state)] of the
    // entries that fit, the trailer. False when entries were left out.
    bool pack_states(std::span<const Tptl_state_entry> states);
};

class Tptl_imp_broadcast_state_unpack : public Tptl_imp_broadcast_state, public Tptl_get {
  public:
    Tptl_imp_broadcast_state_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: the list's entries, at most as many as the rest of the body holds.
    std::vector<Tptl_state_entry> unpack_states();
};
