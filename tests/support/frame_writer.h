// Frames written by hand from the record layouts, independent of the code under test: fields
// appended little-endian, NUL-ended texts, and the head and trailer around a record body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zt::test {

using Bytes = std::vector<uint8_t>;

// Command codes of the kernel's frames.
namespace cmd {
constexpr uint32_t test = 20230602, login = 20230603, offline = 20230604, data = 20230605,
                   sync_user = 20230606, sync_group = 20230607, dept = 20230608, broadcast = 20230610,
                   market_request = 20230611, market_response = 20230612, heartbeat = 20230613,
                   status_report = 20230615, data_offline = 30230602, data_bridge = 30230603,
                   member_request = 30230604, member_answer = 30230605, friend_init = 30230606,
                   friend_update = 30230607, friend_load = 30230608, presence_term = 30230609,
                   presence_ack = 30230610;
}

class FrameWriter {
  public:
    FrameWriter& u8(uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    FrameWriter& u16(uint16_t v) { return le(v, 2); }
    FrameWriter& u32(uint32_t v) { return le(v, 4); }
    FrameWriter& u64(uint64_t v) { return le(v, 8); }
    FrameWriter& str(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return u8(0);
    }
    FrameWriter& raw(const void* data, std::size_t n) {
        const auto* b = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    FrameWriter& raw(const Bytes& b) { return raw(b.data(), b.size()); }

    // [u16 length][1C 1D 1E 1F][u32 command][the fields so far][1F 1E 1D 1C]
    Bytes frame(uint32_t command) const;

    Bytes bytes;

  private:
    FrameWriter& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
};

// The frame of a command around a record body.
Bytes frame(uint32_t command, const Bytes& body);
inline Bytes frame(uint32_t command, const FrameWriter& body) {
    return frame(command, body.bytes);
}

// Little-endian reads at a frame offset (bounds-checked).
uint16_t rd16(const Bytes& f, std::size_t off);
uint32_t rd32(const Bytes& f, std::size_t off);
uint64_t rd64(const Bytes& f, std::size_t off);
// The u32 command code at offset 6; 0 for a short frame.
uint32_t commandOf(const Bytes& f);
// The frame offset of a record body offset.
constexpr std::size_t B(std::size_t bodyOffset) {
    return 10 + bodyOffset;
}

}  // namespace zt::test
