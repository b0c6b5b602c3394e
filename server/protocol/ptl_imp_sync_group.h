// sync_group: a group membership operation sent by a client.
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

struct Tptl_imp_sync_group {
    uint16_t version = ptl_version::record;
    uint32_t uid = 0;  // acting user
    uint32_t group_gid = 0;
    uint32_t other_uid = 0;
    uint64_t carried_14 = 0;
    char carried_text[256] = {};
    uint8_t operation = 0;

    auto wire() { return std::tie(version, uid, group_gid, other_uid, carried_14, carried_text, operation); }
    bool operator==(const Tptl_imp_sync_group&) const = default;
};

class Tptl_imp_sync_group_pack : public Tptl_imp_sync_group, public Tptl_put {
  public:
    Tptl_imp_sync_group_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame with the tail of operations 0, 1 and 5: u16 count and the uids that fit.
    bool pack_uids(std::span<const uint32_t> uids);
    // The whole frame with the tail of operation 6: u32 uid and u8 rule.
    bool pack_rule(uint32_t rule_uid, uint8_t rule);
};

class Tptl_imp_sync_group_unpack : public Tptl_imp_sync_group, public Tptl_get {
  public:
    Tptl_imp_sync_group_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack, operations 0, 1 and 5: the uids, at most as many as the rest of the body holds.
    std::vector<uint32_t> unpack_uids();
    // After unpack, operation 6; false when the frame is too short for them.
    bool unpack_rule(uint32_t& rule_uid, uint8_t& rule);
};
