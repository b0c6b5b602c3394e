// Frames written by hand from the record layouts: little-endian fields, NUL-ended texts, the head
// and the trailer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace link_test {

using Bytes = std::vector<uint8_t>;

// Builds a frame body by appending fields in call order, so the order of calls is the wire order;
// each setter returns the Body to allow chaining, and frame() reads `bytes` directly.
class Body {
  public:
    Body& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Body& u16(uint16_t v) { return le(v, 2); }
    Body& u32(uint32_t v) { return le(v, 4); }
    Body& u64(uint64_t v) { return le(v, 8); }
    Body& str(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return *this;
    }
    Body& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Bytes bytes;

  private:
    Body& le(uint64_t v, int n) {
        // Writes the low n bytes of v, least significant first: u16(200) appends 0xC8 then 0x00.
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

inline Bytes frame(uint32_t command, const Body& body) {
    // The 14 extra bytes are the 2-byte length, the 4-byte head, the 4-byte command and the 4-byte
    // trailer; the length field keeps only the low 16 bits of total.
    const std::size_t total = 14 + body.bytes.size();
    Bytes f = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 0x1C, 0x1D, 0x1E, 0x1F};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(command >> (8 * i)));
    f.insert(f.end(), body.bytes.begin(), body.bytes.end());
    f.insert(f.end(), {0x1F, 0x1E, 0x1D, 0x1C});
    return f;
}

inline Bytes heartbeatFrame() {
    // The body is 6 bytes, so total is 20 and the frame opens 0x14, 0x00.
    return frame(20230613, Body().u16(200).u32(0));
}

inline Bytes serverLoginFrame(uint32_t pid, std::string_view key) {
    // The body fields are appended in exactly this order, with the key written last and ended by a
    // NUL.
    return frame(20230603,
                 Body().u16(203).u32(0).u8(101).u8(0).u32(pid).u8(0).u64(0).u8(0).u16(0).u32(0).str(key));
}

}  // namespace link_test
