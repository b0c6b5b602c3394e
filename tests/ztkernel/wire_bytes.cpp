/*
 * Builds and reads the byte frames the tests exchange with the kernel. frame wraps a body between
 * a length field, four marker bytes and a command, closing with the markers reversed; the rd
 * functions read little-endian fields; the login builders share one body layout.
 */
#include "wire_bytes.h"

namespace kt {

Bytes frame(uint32_t command, const Bytes& body) {
    Body f;
    // 14 counts 2 length bytes, 4 markers, 4 command bytes and 4 closing markers: a 6-byte body
    // gives 20.
    f.u16(static_cast<uint16_t>(14 + body.size()));
    f.u8(0x1C).u8(0x1D).u8(0x1E).u8(0x1F);
    f.u32(command);
    f.raw(body);
    f.u8(0x1F).u8(0x1E).u8(0x1D).u8(0x1C);
    return f.bytes;
}

uint16_t rd16(const Bytes& f, size_t off) {
    // Low byte first; at() throws on a frame too short for the field.
    return static_cast<uint16_t>(f.at(off) | (f.at(off + 1) << 8));
}
uint32_t rd32(const Bytes& f, size_t off) {
    return rd16(f, off) | (static_cast<uint32_t>(rd16(f, off + 2)) << 16);
}
uint64_t rd64(const Bytes& f, size_t off) {
    return rd32(f, off) | (static_cast<uint64_t>(rd32(f, off + 4)) << 32);
}
uint32_t command_of(const Bytes& f) {
    // Offset 6 skips the length and the four markers; frames shorter than 10 bytes give 0.
    return f.size() >= 10 ? rd32(f, 6) : 0;
}

Bytes test_frame(uint8_t kind) {
    return frame(20230602, Body().u16(201).u8(0).u8(kind).u8(0).u32(0).u16(0));
}

namespace {
Bytes login(uint32_t login_value, uint8_t kind, uint32_t uid, uint8_t state, std::string_view key) {
    Body b;
    b.u16(203).u32(login_value).u8(kind).u8(0).u32(uid).u8(state).u64(0).u8(0).u16(0).u32(0).str(key);
    return frame(20230603, b);
}
}  // namespace

Bytes user_login(uint32_t uid, uint8_t state, uint32_t login_value) {
    return login(login_value, 1, uid, state, "");
}
Bytes server_login(uint32_t pid, std::string_view key) {
    // The server's pid goes where a user login puts its uid.
    return login(0, 101, pid, 0, key);
}
Bytes heartbeat(uint32_t uid) {
    return frame(20230613, Body().u16(200).u32(uid));
}

}  // namespace kt
