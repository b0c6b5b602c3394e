// Frame-level checks for the cutters and the kernel: validity of a frame at the start of a byte
// stream, and the length and command code read from the first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t ptl_head_size = 10;
constexpr std::size_t ptl_tail_size = 4;
constexpr std::size_t ptl_min_length = 10;
constexpr std::size_t ptl_max_length = 32767;
// The most bytes an enclosed frame and a member block may take.
constexpr std::size_t ptl_max_enclosed = 8192;
constexpr std::size_t ptl_max_member_block = 12288;
constexpr uint8_t ptl_head_marks[4] = {0x1C, 0x1D, 0x1E, 0x1F};
constexpr uint8_t ptl_tail_marks[4] = {0x1F, 0x1E, 0x1D, 0x1C};

// In the order the cutters test: marks at offset 2, length in range, whole frame there, trailer.
enum class Tptl_frame_state {
    valid,        // a whole valid frame starts here; its length is ptl_frame_length
    incomplete,   // fewer than 10 bytes, or fewer than the announced length: wait for more
    bad_marks,    // bytes 2 to 5 are not the head marks
    bad_length,   // length below 10 or above 32767
    bad_trailer,  // bytes L-4 to L-1 are not the trailer
};

// Checks the frame at the start of n bytes (more may follow it).
Tptl_frame_state ptl_check_frame(const void* data, std::size_t n);
// The n bytes are exactly one valid frame.
bool ptl_is_frame(const void* data, std::size_t n);
inline bool ptl_is_frame(std::span<const uint8_t> bytes) {
    return ptl_is_frame(bytes.data(), bytes.size());
}

// The announced length (u16 at 0); 0 when fewer than 2 bytes.
uint16_t ptl_frame_length(const void* data, std::size_t n);
// The command code (u32 at 6); 0 when fewer than 10 bytes.
uint32_t ptl_frame_command(const void* data, std::size_t n);

// Writes a u32 at a frame offset in place (the kernel's connection id and stamp fields); false,
// and nothing written, when the frame is too short to hold it.
bool ptl_patch_u32(void* frame, std::size_t n, std::size_t offset, uint32_t value);
