/*
 * Builds a frame reader on Tptl_get_mem. Init reads the head, lowers the read limit to the
 * announced length, and ends the body before the trailer when one is found there. The list and
 * block readers are bounded by BodyRemaining, so they never consume trailer bytes.
 */
#include "protocol/ptl_get.h"

#include <algorithm>
#include <cstring>

#include "protocol/ptl_frame.h"

Tptl_get::Tptl_get(const void* frame, int size) : Tptl_get_mem(frame, size) {
    Init();
}

void Tptl_get::Init() {
    cursor = 0;
    length = GetUint16();
    // Never trust the announced length beyond what was handed over.
    capacity = std::min(capacity, length);
    GetMemory(marks, sizeof marks);
    command = GetUint32();
    mark = cursor;
    // Without trailer marks at the limit, the body runs to the limit: a frame announcing 40 bytes
    // but handed over with only 30 gets body_end 30.
    body_end = capacity;
    if (capacity >= ptl_head_size + ptl_tail_size &&
        std::memcmp(buffer + capacity - ptl_tail_size, ptl_tail_marks, ptl_tail_size) == 0)
        body_end = capacity - ptl_tail_size;
}

void Tptl_get::Reset() {
    cursor = static_cast<uint16_t>(mark);
}

std::size_t Tptl_get::EntriesLeft(std::size_t count, std::size_t entry) const {
    // An entry size of 0 yields 0 instead of dividing by zero; with 13 bytes left, entry 4 and
    // count 5, the result is 3.
    return entry == 0 ? 0 : std::min(count, BodyRemaining() / entry);
}

std::vector<uint32_t> Tptl_get::GetUint32List(std::size_t count) {
    const std::size_t k = EntriesLeft(count, 4);
    // A short list sets missed but still returns the entries that fit.
    if (k < count) missed = true;
    std::vector<uint32_t> out(k);
    for (auto& v : out) v = GetUint32();
    return out;
}

std::span<const uint8_t> Tptl_get::GetBlock(std::size_t max) {
    if (BodyRemaining() < 2) {
        missed = true;
        return {};
    }
    const std::size_t n = GetUint16();
    if (n > BodyRemaining()) {
        missed = true;
        return {};
    }
    if (n > max) {
        cut = true;
        // Skipped so that later fields still line up; n is at most BodyRemaining here, so the
        // cursor stays inside the body.
        cursor = static_cast<uint16_t>(cursor + n);
        return {};
    }
    return GetView(n);
}
