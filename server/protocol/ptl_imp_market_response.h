// market_response: the answer to a friend request, and the kernel's friend notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_market_response {
    uint16_t version = ptl_version::record;
    uint32_t reserved_2 = 0;
    uint32_t ruid = 0;
    uint32_t auid = 0;
    uint8_t astate = 0;
    bool allow = false;
    char aname[256] = {};

    auto wire() { return std::tie(version, reserved_2, ruid, auid, astate, allow, aname); }
    bool operator==(const Tptl_imp_market_response&) const = default;
};

class Tptl_imp_market_response_pack : public Tptl_imp_market_response, public Tptl_put {
  public:
    Tptl_imp_market_response_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_market_response_unpack : public Tptl_imp_market_response, public Tptl_get {
  public:
    Tptl_imp_market_response_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
