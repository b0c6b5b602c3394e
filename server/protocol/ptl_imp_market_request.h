// market_request: a friend request of one user to another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_market_request {
    uint16_t version = ptl_version::record;
    uint32_t reserved_2 = 0;
    uint32_t event_id = 0;
    uint32_t answer_uid = 0;
    uint32_t uid = 0;
    char request_name[256] = {};
    char request_message[512] = {};

    auto wire() {
        return std::tie(version, reserved_2, event_id, answer_uid, uid, request_name, request_message);
    }
    bool operator==(const Tptl_imp_market_request&) const = default;
};

class Tptl_imp_market_request_pack : public Tptl_imp_market_request, public Tptl_put {
  public:
    Tptl_imp_market_request_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_market_request_unpack : public Tptl_imp_market_request, public Tptl_get {
  public:
    Tptl_imp_market_request_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
