// sync_user: presence changes, profile notices and signals; with a tail, ztlogin's new-user and
// department notices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/ptl_command.h"
#include "protocol/ptl_fields.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"

// The tails of ztlogin's notices, texts in UTF-8.
struct Tptl_user_notice {
    uint16_t order = 0;
    uint32_t did = 0;
    std::string name;
    std::string show;
};

struct Tptl_dept_notice {
    uint32_t did = 0;
    uint32_t pid = 0;
    std::string name;
    uint16_t order = 0;
};

struct Tptl_imp_sync_user {
    // Frame offset of stamp, which the kernel writes for modes 7 and 8.
    static constexpr std::size_t stamp_offset = 20;

    uint16_t version = ptl_version::record;
    uint32_t uid = 0;
    uint32_t target_uid = 0;
    uint32_t stamp = 0;
    bool carried_14 = false;
    uint16_t carried_15 = 0;
    uint8_t mode = 0;
    uint8_t state = 0;
    char carried_text1[64] = {};
    char carried_text2[64] = {};

    auto wire() {
        return std::tie(version, uid, target_uid, stamp, carried_14, carried_15, mode, state, carried_text1,
                        carried_text2);
    }
    bool operator==(const Tptl_imp_sync_user&) const = default;
};

class Tptl_imp_sync_user_pack : public Tptl_imp_sync_user, public Tptl_put {
  public:
    Tptl_imp_sync_user_pack(uint32_t command, int size) : Tptl_put(command, size) {}
    // Appends the fields, keeping tail bytes free for what the caller appends; false when a
    // field was cut or left out.
    bool pack(std::size_t tail = 0);
    // The whole new-user notice (command 20230606): the fields, u16 order, u32 did, name and show
    // (UTF-8, cut at a character boundary so that the trailer fits), the trailer.
    bool pack_user_notice(uint16_t order, uint32_t did, std::wstring_view name, std::wstring_view show);
    bool pack_user_notice(uint16_t order, uint32_t did, std::string_view name, std::string_view show);
    // The whole department notice (command 20230608): the fields, u32 did, u32 pid, name, u16 order.
    bool pack_dept_notice(uint32_t did, uint32_t pid, std::wstring_view name, uint16_t order);
    bool pack_dept_notice(uint32_t did, uint32_t pid, std::string_view name, uint16_t order);
};

class Tptl_imp_sync_user_unpack : public Tptl_imp_sync_user, public Tptl_get {
  public:
    Tptl_imp_sync_user_unpack(const void* frame, int size) : Tptl_get(frame, size) {}
    // Reads the fields; false when the frame was too short for one of them.
    bool unpack();
    // After unpack: the tails; false when the frame is too short for them.
    bool unpack_user_notice(Tptl_user_notice& notice);
    bool unpack_dept_notice(Tptl_dept_notice& notice);
};
