/*
 * Writes wire fields into the buffer held by Tptl_parent and moves the cursor past each one. Every
 * Put checks room first. On failure it returns through Skip, which sets the shortened flag, so one
 * check after many writes shows any loss. The Keep variants cut texts to fit and leave room for
 * what follows. PatchUint16 and GetBuffer rewrite bytes that were already written.
 */
#include "protocol/ptl_put_mem.h"

#include <algorithm>
#include <cstring>

void Tptl_put_mem::Raw(const void* bytes, std::size_t n) {
    // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (n == 0) return;
    std::memcpy(buffer + cursor, bytes, n);
    cursor = static_cast<uint16_t>(cursor + n);
}

bool Tptl_put_mem::Skip() {
    shortened = true;
    return false;
}

namespace {

template <typename T>
void little(uint8_t* out, T value) {
    // Writes the least significant byte first, so the u16 0x1234 becomes 0x34 0x12.
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string_view up_to_nul(std::string_view text) {
    const auto nul = text.find('\0');
    // The text stops at an embedded NUL, so "ab\0cd" is written as "ab".
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

bool Tptl_put_mem::PutUint08(uint8_t value) {
    if (!Fits(1)) return Skip();
    buffer[cursor++] = value;
    return true;
}

bool Tptl_put_mem::PutUint16(uint16_t value) {
    if (!Fits(2)) return Skip();
    little(buffer + cursor, value);
    cursor = static_cast<uint16_t>(cursor + 2);
    return true;
}

bool Tptl_put_mem::PutUint32(uint32_t value) {
    if (!Fits(4)) return Skip();
    little(buffer + cursor, value);
    cursor = static_cast<uint16_t>(cursor + 4);
    return true;
}

bool Tptl_put_mem::PutUint64(uint64_t value) {
    if (!Fits(8)) return Skip();
    little(buffer + cursor, value);
    cursor = static_cast<uint16_t>(cursor + 8);
    return true;
}

bool Tptl_put_mem::PutChar08(char value) {
    // Needs one byte spare after the write. With capacity 10, cursor 8 writes, but cursor 9 is
    // skipped.
    if (cursor + 1u >= capacity) return Skip();
    buffer[cursor++] = static_cast<uint8_t>(value);
    return true;
}

bool Tptl_put_mem::PutBool08(bool value) {
    return PutUint08(value ? 1 : 0);
}
bool Tptl_put_mem::PutSwitch(bool value) {
    return PutUint08(value ? 1 : 0);
}
bool Tptl_put_mem::PutSwitch(uint8_t value) {
    return PutUint08(value);
}

bool Tptl_put_mem::PutString(std::string_view text) {
    text = up_to_nul(text);
    // The NUL counts as well, and one byte must stay free. With capacity 10 and cursor 5, a 3-byte
    // text needs 9 < 10 and is written.
    if (cursor + text.size() + 1 >= capacity) return Skip();
    Raw(text.data(), text.size());
    buffer[cursor++] = 0;
    return true;
}

bool Tptl_put_mem::PutUniString(std::wstring_view text) {
    return PutString(unicode_to_utf8(text));
}

bool Tptl_put_mem::PutMemory(const void* bytes, std::size_t n) {
    if (cursor + n >= capacity) return Skip();
    Raw(bytes, n);
    return true;
}

bool Tptl_put_mem::PutStringKeep(std::string_view text, std::size_t keep) {
    text = up_to_nul(text);
    keep = std::max<std::size_t>(keep, 1);
    // With Free() of 10 and keep 4, at most 5 text bytes fit. "abcdefg" is written as "abcde" and
    // its NUL, which leaves 4 bytes free.
    if (Free() < keep + 1) return Skip();
    const std::size_t n = ptl_utf8_prefix(text, Free() - keep - 1);
    Raw(text.data(), n);
    buffer[cursor++] = 0;
    // A text that was cut stays written with its NUL and is only flagged.
    if (n < text.size()) return Skip();
    return true;
}

bool Tptl_put_mem::PutUniStringKeep(std::wstring_view text, std::size_t keep) {
    return PutStringKeep(unicode_to_utf8(text), keep);
}

bool Tptl_put_mem::PatchUint16(std::size_t offset, uint16_t value) {
    // Only bytes below the cursor can be patched. A failed patch does not mark the writer
    // shortened.
    if (offset + 2 > cursor) return false;
    little(buffer + offset, value);
    return true;
}

uint8_t* Tptl_put_mem::GetBuffer() {
    // A buffer of 0 or 1 byte cannot hold the length, so it is left alone.
    if (capacity >= 2) little(buffer, cursor);
    return buffer;
}
