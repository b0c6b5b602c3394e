// friend_init: ztlogin's answer to friend_load: a user's friend uids.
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

struct Tptl_imp_friend_init {
    uint16_t version = ptl_version::record;
    uint32_t login_value = 0;
    uint32_t reserved_6 = 0;
    uint32_t uid = 0;
    bool publish = false;
    uint8_t state = 0;
    uint16_t count = 0;

    auto wire() { return std::tie(version, login_value, reserved_6, uid, publish, state, count); }
    bool operator==(const Tptl_imp_friend_init&) const = default;
};

class Tptl_imp_friend_init_pack : public Tptl_imp_friend_init, public Tptl_put {
  public:
    Tptl_imp_friend_init_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: count set to the uids that fit, the fields, the uids, the trailer. False
    // when uids were left out.
    bool pack_uids(std::span<const uint32_t> uids);
};

class Tptl_imp_friend_init_unpack : public Tptl_imp_friend_init, public Tptl_get {
  public:
    Tptl_imp_friend_init_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: count uids, at most as many as the rest of the body holds.
    std::vector<uint32_t> unpack_uids();
};
