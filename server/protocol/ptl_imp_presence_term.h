// presence_term: the kernel opens a run of presence frames to the ztlogin server that writes the
// rows; the offline notices after it are numbered from 1 within the term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

struct Tptl_imp_presence_term {
    uint16_t version = ptl_version::record;
    uint32_t term = 0;

    auto wire() { return std::tie(version, term); }
    bool operator==(const Tptl_imp_presence_term&) const = default;
};

class Tptl_imp_presence_term_pack : public Tptl_imp_presence_term, public Tptl_put {
  public:
    Tptl_imp_presence_term_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields; false when a field was cut or left out.
    bool pack(std::size_t tail = 0);
};

class Tptl_imp_presence_term_unpack : public Tptl_imp_presence_term, public Tptl_get {
  public:
    Tptl_imp_presence_term_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
};
