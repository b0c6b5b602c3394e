// friend_update: ztlogin changes a user's friend set, optionally with a notice.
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

struct Tptl_imp_friend_update {
    uint16_t version = ptl_version::record;
    uint32_t reserved_2 = 0;
    uint32_t uid = 0;
    bool add = false;
    bool notice = false;
    char text[256] = {};
    uint16_t count = 0;

    auto wire() { return std::tie(version, reserved_2, uid, add, notice, text, count); }
    bool operator==(const Tptl_imp_friend_update&) const = default;
};

class Tptl_imp_friend_update_pack : public Tptl_imp_friend_update, public Tptl_put {
  public:
    Tptl_imp_friend_update_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: count set to the uids that fit, the fields, the uids, the trailer. False
    // when uids were left out.
    bool pack_uids(std::span<const uint32_t> uids);
};

class Tptl_imp_friend_update_unpack : public Tptl_imp_friend_update, public Tptl_get {
  public:
    Tptl_imp_friend_update_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: count uids, at most as many as the rest of the body holds.
    std::vector<uint32_t> unpack_uids();
};
