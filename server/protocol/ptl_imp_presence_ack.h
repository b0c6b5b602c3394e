// presence_ack: ztlogin tells the kernel which offline notices of a term it has applied, so that
// the kernel may forget those users: count uids whose notices were numbered first_seq onwards.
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

struct Tptl_imp_presence_ack {
    uint16_t version = ptl_version::record;
    uint32_t term = 0;
    uint32_t first_seq = 0;
    uint16_t count = 0;

    auto wire() { return std::tie(version, term, first_seq, count); }
    bool operator==(const Tptl_imp_presence_ack&) const = default;
};

class Tptl_imp_presence_ack_pack : public Tptl_imp_presence_ack, public Tptl_put {
  public:
    Tptl_imp_presence_ack_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: count set to the uids that fit, the fields, the uids, the trailer. False
    // when uids were left out.
    bool pack_uids(std::span<const uint32_t> uids);
};

class Tptl_imp_presence_ack_unpack : public Tptl_imp_presence_ack, public Tptl_get {
  public:
    Tptl_imp_presence_ack_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: count uids, at most as many as the rest of the body holds.
    std::vector<uint32_t> unpack_uids();
};
