/*
 * Implements the bounded reads. Every fixed-width read goes through Has, so a read past capacity
 * sets missed, returns 0 and leaves the cursor where it was. Strings are NUL-terminated in the
 * buffer and are found with memchr within the limit. missed and cut stay set once raised, so a
 * caller can read every field and check Missed once.
 */
#include "protocol/ptl_get_mem.h"

#include <cstring>
#include <string_view>

#include "protocol/ptl_utf8.h"

// Helper for the bool readers: records the miss and supplies the false they return.
bool Tptl_get_mem::Miss() {
    missed = true;
    return false;
}

uint64_t Tptl_get_mem::Little(std::size_t n) {
    if (!Has(n)) {
        missed = true;
        return 0;
    }
    uint64_t value = 0;
    // Little-endian: with n 2 and bytes 0x34 0x12, the value is 0x1234.
    for (std::size_t i = 0; i < n; ++i) value |= static_cast<uint64_t>(buffer[cursor + i]) << (8 * i);
    cursor = static_cast<uint16_t>(cursor + n);
    return value;
}

uint8_t Tptl_get_mem::GetUint08() {
    return static_cast<uint8_t>(Little(1));
}
char Tptl_get_mem::GetChar08() {
    return static_cast<char>(Little(1));
}
uint16_t Tptl_get_mem::GetUint16() {
    return static_cast<uint16_t>(Little(2));
}
uint32_t Tptl_get_mem::GetUint32() {
    return static_cast<uint32_t>(Little(4));
}
uint64_t Tptl_get_mem::GetUint64() {
    return Little(8);
}

bool Tptl_get_mem::GetSwitch() {
    if (!Has(1)) return Miss();
    // Any byte other than 1, including 2, reads as false.
    return buffer[cursor++] == 1;
}

std::size_t Tptl_get_mem::StringEnd() const {
    // Searches only from the cursor to capacity; both callers test cursor < capacity first, so the
    // size passed here is positive.
    const void* nul = std::memchr(buffer + cursor, 0, capacity - cursor);
    return nul == nullptr ? capacity : static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - buffer);
}

bool Tptl_get_mem::GetString(char* dest, std::size_t dest_size) {
    if (cursor >= capacity) return Miss();
    const std::size_t end = StringEnd();
    // An unterminated string consumes the rest of the buffer, so later fields read as missing
    // instead of being taken from inside the text.
    if (end == capacity) {
        cursor = capacity;
        return Miss();
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer + cursor), end - cursor);
    if (dest_size > 0) {
        // One byte is kept for the NUL: with dest_size 4 and the text "hello", at most 3 bytes are
        // copied and cut is set.
        const std::size_t n = ptl_utf8_prefix(text, dest_size - 1);
        if (n < text.size()) cut = true;
        std::memcpy(dest, text.data(), n);
        dest[n] = '\0';
    } else if (!text.empty()) {
        cut = true;
    }
    // end + 1 steps past the NUL, which StringEnd found before capacity.
    cursor = static_cast<uint16_t>(end + 1);
    return true;
}

bool Tptl_get_mem::GetString(std::string& dest) {
    if (cursor >= capacity) return Miss();
    const std::size_t end = StringEnd();
    if (end == capacity) {
        cursor = capacity;
        return Miss();
    }
    dest.assign(reinterpret_cast<const char*>(buffer + cursor), end - cursor);
    cursor = static_cast<uint16_t>(end + 1);
    return true;
}

bool Tptl_get_mem::GetUniString(std::wstring& dest) {
    std::string text;
    if (!GetString(text)) return false;
    // A missing string returns false before this line, so dest keeps its old value.
    dest = utf8_to_unicode(text);
    return true;
}

bool Tptl_get_mem::GetMemory(void* dest, uint16_t n) {
    if (!Has(n)) return Miss();
    // memcpy is skipped for n 0, so dest is not touched when there is nothing to copy.
    if (n > 0) std::memcpy(dest, buffer + cursor, n);
    cursor = static_cast<uint16_t>(cursor + n);
    return true;
}

std::span<const uint8_t> Tptl_get_mem::GetView(std::size_t n) {
    if (!Has(n)) {
        missed = true;
        return {};
    }
    // The span points into the bytes given to the constructor and is valid only while they are.
    const std::span<const uint8_t> view(buffer + cursor, n);
    cursor = static_cast<uint16_t>(cursor + n);
    return view;
}
