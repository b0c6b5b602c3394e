// Bounded field reader of the wire protocol, the counterpart of Tptl_put_mem. Never reads past
// the read limit and never writes past a destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/ptl_parent.h"

class Tptl_get_mem : public Tptl_parent {
  public:
    Tptl_get_mem() = default;
    // Reads the given bytes in place; size is the read limit.
    Tptl_get_mem(const void* bytes, int size) : Tptl_parent(const_cast<void*>(bytes), size) {}

    // A value past the limit reads as 0 (false) and leaves the cursor unchanged.
    uint8_t GetUint08();
    char GetChar08();
    uint16_t GetUint16();
    uint32_t GetUint32();
    uint64_t GetUint64();
    bool GetSwitch();  // true exactly when the byte is 1
    bool GetBool08() { return GetSwitch(); }

    // Copies a string and its NUL into dest (dest_size bytes). A text longer than dest is cut at
    // a character boundary and the cursor still moves past its NUL. With no NUL before the limit
    // the destination is left untouched and the cursor goes to the limit, so later fields read
    // as missing. Returns whether a string was read.
    bool GetString(char* dest, std::size_t dest_size);
    template <std::size_t N>
    bool GetString(char (&dest)[N]) {
        return GetString(dest, N);
    }
    bool GetString(std::string& dest);  // bounded by the frame only
    template <std::size_t N>
    bool GetAniString(char (&dest)[N]) {
        return GetString(dest, N);
    }
    bool GetAniString(std::string& dest) { return GetString(dest); }
    bool GetUniString(std::wstring& dest);

    // n bytes into dest, when all n are there; otherwise dest untouched, cursor unchanged.
    bool GetMemory(void* dest, uint16_t n);
    // The next n bytes in place (empty when they are not all there).
    std::span<const uint8_t> GetView(std::size_t n);

    // Bytes left before the read limit (a frame reader's head may already lie past a tiny limit).
    std::size_t Remaining() const { return cursor < capacity ? capacity - cursor : 0; }
    // A field reached past the limit since construction.
    bool Missed() const { return missed; }
    // A text was cut to fit its destination.
    bool Cut() const { return cut; }
    Tptl_get_mem* PointMemoryAddr() { return this; }

  protected:
    bool Has(std::size_t n) const { return cursor + n <= capacity; }
    bool Miss();
    uint64_t Little(std::size_t n);
    // Where the string at the cursor ends (its NUL), or capacity when there is none.
    std::size_t StringEnd() const;

    bool missed = false;
    bool cut = false;
};
