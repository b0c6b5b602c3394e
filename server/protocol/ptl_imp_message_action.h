// message_action: a change of a stored message, delivered to clients inside data_bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_message_action {
    uint16_t version = ptl_version::record;
    uint32_t user_uid = 0;
    uint32_t group_gid = 0;
    uint64_t server_mid = 0;
    uint32_t send_uid = 0;
    uint32_t recv_uid = 0;
    uint32_t send_post = 0;
    uint32_t recv_post = 0;
    uint32_t sync_status = 0;
    bool other_side = false;
    char content[8192] = {};

    auto wire() {
        return std::tie(version, user_uid, group_gid, server_mid, send_uid, recv_uid, send_post, recv_post,
                        sync_status, other_side, content);
    }
    bool operator==(const Tptl_imp_message_action&) const = default;
};

class Tptl_imp_message_action_pack : public Tptl_imp_message_action, public Tptl_put {
  public:
    Tptl_imp_message_action_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_message_action_unpack : public Tptl_imp_message_action, public Tptl_get {
  public:
    Tptl_imp_message_action_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
