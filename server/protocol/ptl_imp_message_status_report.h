// message_status_report: delivery or read report of one user for a batch of messages.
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

struct Tptl_status_pair {
    uint64_t server_mid = 0;
    uint32_t send_uid = 0;
    bool operator==(const Tptl_status_pair&) const = default;
};

struct Tptl_imp_message_status_report {
    uint16_t version = ptl_version::record;
    uint8_t flag_type = 0;  // 1: group messages
    uint32_t group_gid = 0;
    uint32_t recv_uid = 0;
    uint8_t carried_11 = 0;
    uint32_t status = 0;
    uint16_t count = 0;

    auto wire() { return std::tie(version, flag_type, group_gid, recv_uid, carried_11, status, count); }
    bool operator==(const Tptl_imp_message_status_report&) const = default;
};

class Tptl_imp_message_status_report_pack : public Tptl_imp_message_status_report, public Tptl_put {
  public:
    Tptl_imp_message_status_report_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole frame: count set to the pairs that fit, the fields, the pairs, the trailer. False
    // when pairs were left out.
    bool pack_pairs(std::span<const Tptl_status_pair> pairs);
};

class Tptl_imp_message_status_report_unpack : public Tptl_imp_message_status_report, public Tptl_get {
  public:
    Tptl_imp_message_status_report_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: count pairs, at most as many as the rest of the body holds.
    std::vector<Tptl_status_pair> unpack_pairs();
};
