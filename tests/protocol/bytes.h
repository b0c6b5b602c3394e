// Hand-built byte vectors for the protocol tests: little-endian fields appended one by one,
// independent of the code under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Bytes {
    std::vector<uint8_t> v;

    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& u16(uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
    Bytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    Bytes& u64(uint64_t x) { return u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(x >> 32)); }
    Bytes& str(const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        return u8(0);
    }
    Bytes& raw(const std::vector<uint8_t>& b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    // Head with a length placeholder; frame() fills it in and adds the trailer.
    static Bytes head(uint32_t command) {
        return Bytes{}.u16(0).u8(0x1C).u8(0x1D).u8(0x1E).u8(0x1F).u32(command);
    }
    std::vector<uint8_t> frame() {
        u8(0x1F).u8(0x1E).u8(0x1D).u8(0x1C);
        v[0] = static_cast<uint8_t>(v.size());
        v[1] = static_cast<uint8_t>(v.size() >> 8);
        return v;
    }
};
