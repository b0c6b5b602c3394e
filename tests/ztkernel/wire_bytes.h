// Hand-written frames for the kernel tests: fields appended little-endian as the record layouts
// give them, then wrapped in the frame head and trailer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

using Bytes = std::vector<uint8_t>;

class Body {
  public:
    Body& u8(uint8_t v) { return raw(&v, 1); }
    Body& u16(uint16_t v) { return le(v, 2); }
    Body& u32(uint32_t v) { return le(v, 4); }
    Body& u64(uint64_t v) { return le(v, 8); }
    Body& str(std::string_view s) {
        raw(s.data(), s.size());
        return u8(0);
    }
    Body& raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    Body& raw(const Bytes& b) { return raw(b.data(), b.size()); }

    Bytes bytes;

  private:
    Body& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// [u16 length][1C 1D 1E 1F][u32 command][body][1F 1E 1D 1C]
Bytes frame(uint32_t command, const Bytes& body);
inline Bytes frame(uint32_t command, const Body& body) {
    return frame(command, body.bytes);
}

uint16_t rd16(const Bytes& f, size_t off);
uint32_t rd32(const Bytes& f, size_t off);
uint64_t rd64(const Bytes& f, size_t off);
uint32_t command_of(const Bytes& f);
// Body offset to frame offset.
constexpr size_t B(size_t body_offset) {
    return 10 + body_offset;
}

// Records the tests send most.
Bytes test_frame(uint8_t kind);
Bytes user_login(uint32_t uid, uint8_t state, uint32_t login_value = 0);
Bytes server_login(uint32_t pid, std::string_view key);
Bytes heartbeat(uint32_t uid);

}  // namespace kt
