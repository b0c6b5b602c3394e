/*
 * Reads and checks the fixed frame layout: a little-endian u16 length at 0, the head marks at 2, a
 * little-endian u32 command at 6, and the trailer marks in the last four bytes. ptl_check_frame
 * tests marks, length range, completeness and trailer in that order, so wrong marks are rejected
 * once 10 bytes are there, before the rest of the frame has arrived. ptl_is_frame also requires
 * the bytes to end exactly where the frame does.
 */
#include "protocol/ptl_frame.h"

#include <cstring>

namespace {
const uint8_t* bytes_of(const void* data) {
    return static_cast<const uint8_t*>(data);
}
}  // namespace

uint16_t ptl_frame_length(const void* data, std::size_t n) {
    if (data == nullptr || n < 2) return 0;
    const uint8_t* b = bytes_of(data);
    // Little-endian: bytes 0x2A 0x00 give length 42.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t ptl_frame_command(const void* data, std::size_t n) {
    if (data == nullptr || n < ptl_head_size) return 0;
    const uint8_t* b = bytes_of(data) + 6;
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

Tptl_frame_state ptl_check_frame(const void* data, std::size_t n) {
    if (data == nullptr || n < ptl_head_size) return Tptl_frame_state::incomplete;
    const uint8_t* b = bytes_of(data);
    if (std::memcmp(b + 2, ptl_head_marks, sizeof ptl_head_marks) != 0) return Tptl_frame_state::bad_marks;
    const std::size_t length = ptl_frame_length(data, n);
    if (length < ptl_min_length || length > ptl_max_length) return Tptl_frame_state::bad_length;
    // Only after this check is b + length - 4 inside the n bytes; length is at least 10, so the
    // trailer starts at offset 6 or later.
    if (n < length) return Tptl_frame_state::incomplete;
    if (std::memcmp(b + length - ptl_tail_size, ptl_tail_marks, ptl_tail_size) != 0)
        return Tptl_frame_state::bad_trailer;
    return Tptl_frame_state::valid;
}

bool ptl_is_frame(const void* data, std::size_t n) {
    // A valid frame followed by extra bytes fails here, because the announced length must equal n.
    return ptl_check_frame(data, n) == Tptl_frame_state::valid && ptl_frame_length(data, n) == n;
}

bool ptl_patch_u32(void* frame, std::size_t n, std::size_t offset, uint32_t value) {
    // offset > n is tested first so that n - offset cannot wrap around: with n 10, offset 6 writes
    // bytes 6 to 9 and offset 8 fails.
    if (frame == nullptr || offset > n || n - offset < 4) return false;
    uint8_t* b = static_cast<uint8_t*>(frame) + offset;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
    return true;
}
