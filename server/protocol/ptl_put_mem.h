// Bounded field writer of the wire protocol: little-endian integers, switch bytes,
// NUL-terminated strings and raw blocks, each written only when it fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ptl_parent.h"
#include "protocol/ptl_utf8.h"

class Tptl_put_mem : public Tptl_parent {
  public:
    Tptl_put_mem() = default;
    // An owned, zero-filled buffer of size bytes (a plain field sequence, e.g. a member block).
    explicit Tptl_put_mem(int size) : Tptl_parent(nullptr, size) {}
    Tptl_put_mem(void* buffer, int size) : Tptl_parent(buffer, size) {}

    // Each returns whether it wrote; a value that does not fit leaves the cursor unchanged.
    bool PutUint08(uint8_t value);
    bool PutUint16(uint16_t value);
    bool PutUint32(uint32_t value);
    bool PutUint64(uint64_t value);
    bool PutChar08(char value);  // keeps one byte free
    bool PutBool08(bool value);
    bool PutSwitch(bool value);
    bool PutSwitch(uint8_t value);  // the byte unchanged
    // The bytes and a NUL; keeps one byte free. Stops at an embedded NUL.
    bool PutString(std::string_view text);
    template <std::size_t N>
    bool PutString(const char (&field)[N]) {
        return PutString(ptl_field_text(field));
    }
    bool PutAniString(std::string_view text) { return PutString(text); }
    bool PutUniString(std::wstring_view text);
    bool PutMemory(const void* bytes, std::size_t n);  // keeps one byte free

    // Writes the longest prefix of text, cut at a character boundary, that leaves keep bytes free
    // after its NUL. Returns false when the text was cut or nothing fitted (both mark Shortened).
    bool PutStringKeep(std::string_view text, std::size_t keep);
    bool PutUniStringKeep(std::wstring_view text, std::size_t keep);

    // Rewrites a u16 already written at offset (a count that is known only after the entries).
    bool PatchUint16(std::size_t offset, uint16_t value);

    // Bytes still free.
    std::size_t Free() const { return capacity - cursor; }
    // A field was skipped, a text cut or a list shortened since construction.
    bool Shortened() const { return shortened; }
    void MarkShortened() { shortened = true; }

    // Stamps the cursor as the u16 length at offset 0 and returns the buffer.
    uint8_t* GetBuffer();
    Tptl_put_mem* PointMemoryAddr() { return this; }

  private:
    bool Fits(std::size_t n) const { return cursor + n <= capacity; }
    void Raw(const void* bytes, std::size_t n);
    bool Skip();

    bool shortened = false;
};
