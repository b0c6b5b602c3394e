/*
 * Wraps record bodies in a length-prefixed head and trailer, and reads little-endian values back
 * out of frames.
 */
#include "frame_writer.h"

namespace zt::test {

Bytes frame(uint32_t command, const Bytes& body) {
    FrameWriter f;
    // The length counts the whole frame (2+4+4 head bytes, the body and 4 trailer bytes), so a
    // 3-byte body gives 17.
    f.u16(static_cast<uint16_t>(14 + body.size())).u8(0x1C).u8(0x1D).u8(0x1E).u8(0x1F).u32(command);
    f.raw(body);
    f.u8(0x1F).u8(0x1E).u8(0x1D).u8(0x1C);
    return f.bytes;
}

Bytes FrameWriter::frame(uint32_t command) const {
    return zt::test::frame(command, bytes);
}

uint16_t rd16(const Bytes& f, std::size_t off) {
    // at() throws std::out_of_range past the end.
    return static_cast<uint16_t>(f.at(off) | (f.at(off + 1) << 8));
}
uint32_t rd32(const Bytes& f, std::size_t off) {
    return rd16(f, off) | (static_cast<uint32_t>(rd16(f, off + 2)) << 16);
}
uint64_t rd64(const Bytes& f, std::size_t off) {
    return rd32(f, off) | (static_cast<uint64_t>(rd32(f, off + 4)) << 32);
}
uint32_t commandOf(const Bytes& f) {
    return f.size() >= 10 ? rd32(f, 6) : 0;
}

}  // namespace zt::test
