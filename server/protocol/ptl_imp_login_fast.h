// login_fast: the log-in of a user, a special peer or a ztlogin server, and the kernel's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_login_fast {
    static constexpr uint8_t kind_server = 101;
    static constexpr uint8_t kind_peer = 100;
    // Frame offset of socket_id, where the kernel writes the connection id into its answer.
    static constexpr std::size_t socket_id_offset = 34;

    uint16_t version = ptl_version::login_fast;
    uint32_t login_value = 0;
    uint8_t kind = 0;
    uint8_t carried_7 = 0;
    uint32_t uid = 0;
    uint8_t state = 0;
    uint64_t carried_13 = 0;
    uint8_t carried_21 = 0;
    uint16_t carried_22 = 0;
    uint32_t socket_id = 0;
    char key[256] = {};

    auto wire() {
        return std::tie(version, login_value, kind, carried_7, uid, state, carried_13, carried_21, carried_22,
                        socket_id, key);
    }
    bool operator==(const Tptl_imp_login_fast&) const = default;
};

class Tptl_imp_login_fast_pack : public Tptl_imp_login_fast, public Tptl_put {
  public:
    Tptl_imp_login_fast_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_login_fast_unpack : public Tptl_imp_login_fast, public Tptl_get {
  public:
    Tptl_imp_login_fast_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
