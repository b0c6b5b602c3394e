/*
 * Builds protocol frames on top of the field writer. The constructors run Init, which leaves two
 * bytes for the length and writes the head marks and the command code; mark then points at the
 * start of the body. Record writers size each part so that room for the trailer is kept. Done
 * appends the trailer, and GetFrame stamps the length and returns the bytes.
 */
#include "protocol/ptl_put.h"

#include <algorithm>

#include "protocol/ptl_frame.h"

Tptl_put::Tptl_put(uint32_t command_code, int size) : Tptl_put_mem(nullptr, size), command(command_code) {
    Init();
}

Tptl_put::Tptl_put(uint32_t command_code, void* given, int size)
    : Tptl_put_mem(given, size), command(command_code) {
    Init();
}

void Tptl_put::Init() {
    // Moves past the two length bytes, which GetBuffer fills in later. The min keeps a buffer
    // smaller than 2 bytes at its capacity.
    cursor = static_cast<uint16_t>(std::min<std::size_t>(cursor + 2u, capacity));
    for (const uint8_t b : ptl_head_marks) PutUint08(b);
    PutUint32(command);
    // Reset returns the cursor here, so a body can be rewritten without rebuilding the head.
    mark = cursor;
    done = false;
}

void Tptl_put::Reset() {
    cursor = static_cast<uint16_t>(mark);
    done = false;
}

bool Tptl_put::Done() {
    if (done) return true;
    // All of the trailer or none: a frame with half a trailer helps nobody.
    if (Free() < kTrailerSize) {
        MarkShortened();
        return false;
    }
    for (const uint8_t b : ptl_tail_marks) PutUint08(b);
    done = true;
    return true;
}

std::span<const uint8_t> Tptl_put::GetFrame() {
    GetBuffer();
    return {buffer, cursor};
}

bool Tptl_put::BeginBody(std::size_t need) {
    if (HasRoom(need)) return true;
    MarkShortened();
    return false;
}

bool Tptl_put::FinishWithBlock(bool fixed, std::span<const uint8_t> block) {
    // Take Free() of 20: a 14-byte block needs 2+14+4 = 20 and fits. A 15-byte block needs 21, so
    // only a length of 0 is written.
    const bool full = fixed && block.size() <= 0xFFFF && HasRoom(2 + block.size());
    // The length and block follow only when the fixed part put bytes past the head.
    if (GetPosition() > GetMark()) {
        const std::size_t n = full ? block.size() : 0;
        PutUint16(static_cast<uint16_t>(n));
        PutMemory(block.data(), n);
    }
    if (!full) MarkShortened();
    return Done() && full;
}

std::size_t Tptl_put::FinishWithUids(bool fixed, std::span<const uint32_t> uids) {
    std::size_t k = 0;
    if (fixed) {
        // With Free() of 30, (30-4)/4 gives 6 uids at most.
        k = std::min({uids.size(), std::size_t{0xFFFF}, EntriesThatFit(4, 0)});
        // The count written last by the fixed part sits in the 2 bytes just before the cursor.
        PatchUint16(GetPosition() - 2, static_cast<uint16_t>(k));
        for (std::size_t i = 0; i < k; ++i) PutUint32(uids[i]);
    }
    if (k < uids.size()) MarkShortened();
    return k;
}

std::size_t Tptl_put::EntriesThatFit(std::size_t entry, std::size_t later) const {
    const std::size_t reserved = later + kTrailerSize;
    // With entry 4, later 2 and Free() of 10, the reserve is 6, and (10-6)/4 gives 1.
    if (entry == 0 || Free() <= reserved) return 0;
    return (Free() - reserved) / entry;
}
