// data_server: a new message that ztlogin hands to the kernel for delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_data_server {
    uint16_t version = ptl_version::record;
    uint32_t client_mid = 0;
    uint32_t reserved_6 = 0;
    uint32_t socket_id = 0;
    uint32_t group_gid = 0;
    uint32_t send_uid = 0;
    uint32_t recv_uid = 0;
    uint64_t ref_mid = 0;
    uint64_t server_mid = 0;
    uint64_t send_time = 0;
    uint32_t send_post = 0;
    uint32_t recv_post = 0;
    uint8_t data_action = 0;
    char pushtext[2048] = {};
    char content[8192] = {};

    auto wire() {
        return std::tie(version, client_mid, reserved_6, socket_id, group_gid, send_uid, recv_uid, ref_mid,
                        server_mid, send_time, send_post, recv_post, data_action, pushtext, content);
    }
    bool operator==(const Tptl_imp_data_server&) const = default;
};

class Tptl_imp_data_server_pack : public Tptl_imp_data_server, public Tptl_put {
  public:
    Tptl_imp_data_server_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_data_server_unpack : public Tptl_imp_data_server, public Tptl_get {
  public:
    Tptl_imp_data_server_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
