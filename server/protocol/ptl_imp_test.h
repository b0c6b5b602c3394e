// test: a client's test frame and the kernel's answer; kind 102 registers a special peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_test {
    static constexpr uint8_t kind_peer_f = 102;

    uint16_t version = ptl_version::test;
    uint8_t reply = 0;  // 1 in the kernel's answer
    uint8_t kind = 0;
    uint8_t carried_4 = 0;
    uint32_t carried_5 = 0;
    uint16_t carried_9 = 0;

    auto wire() { return std::tie(version, reply, kind, carried_4, carried_5, carried_9); }
    bool operator==(const Tptl_imp_test&) const = default;
};

class Tptl_imp_test_pack : public Tptl_imp_test, public Tptl_put {
  public:
    Tptl_imp_test_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_test_unpack : public Tptl_imp_test, public Tptl_get {
  public:
    Tptl_imp_test_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
