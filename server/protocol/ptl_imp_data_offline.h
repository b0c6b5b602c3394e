// data_offline: the kernel's notice to ztlogin that a direct message found no active recipient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_imp_data_server.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_data_offline {
    uint16_t version = ptl_version::record;
    uint64_t server_mid = 0;
    uint32_t send_uid = 0;
    uint32_t recv_uid = 0;
    uint8_t data_action = 0;
    char pushtext[2048] = {};

    // Takes every field of the same name from the message as ztlogin sent it.
    void copy_from(const Tptl_imp_data_server& data);

    auto wire() { return std::tie(version, server_mid, send_uid, recv_uid, data_action, pushtext); }
    bool operator==(const Tptl_imp_data_offline&) const = default;
};

class Tptl_imp_data_offline_pack : public Tptl_imp_data_offline, public Tptl_put {
  public:
    Tptl_imp_data_offline_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_data_offline_unpack : public Tptl_imp_data_offline, public Tptl_get {
  public:
    Tptl_imp_data_offline_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
