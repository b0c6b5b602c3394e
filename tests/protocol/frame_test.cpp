// Frame validity as the cutters see it, and the head read from the first bytes.
#include <gtest/gtest.h>

#include <vector>

#include "frame_writer.h"
#include "protocol/ptl_frame.h"

using zt::test::FrameWriter;

namespace {

// A frame of total length length with a zero body and a good head and trailer.
std::vector<uint8_t> frame_of(std::size_t length) {
    // Byte 0 and 1 hold the total length lowest first, bytes 2 to 5 the marks, and the last four
    // bytes the marks in reverse order; the command code and body stay zero.
    std::vector<uint8_t> f(length, 0);
    f[0] = static_cast<uint8_t>(length);
    f[1] = static_cast<uint8_t>(length >> 8);
    const uint8_t marks[] = {0x1C, 0x1D, 0x1E, 0x1F};
    for (int i = 0; i < 4; ++i) f[2 + i] = marks[i];
    for (int i = 0; i < 4; ++i) f[length - 4 + i] = marks[3 - i];
    return f;
}

TEST(FrameCheck, Rules) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Tptl_frame_state state;
    };
    std::vector<Case> cases;
    cases.push_back({"empty body", frame_of(14), Tptl_frame_state::valid});
    cases.push_back({"length 32767", frame_of(32767), Tptl_frame_state::valid});
    {
        // Length 10: the trailer overlaps the command code; valid only when those bytes match it.
        auto f = frame_of(14);
        f.resize(10);
        f[0] = 10;
        // At length 10 the trailer sits on bytes 6 to 9, the same bytes as the command code, so
        // the frame is valid only when those bytes equal the reversed marks.
        f[6] = 0x1F, f[7] = 0x1E, f[8] = 0x1D, f[9] = 0x1C;
        cases.push_back({"length 10 with trailer in place", f, Tptl_frame_state::valid});
        f[9] = 0;
        cases.push_back({"length 10 without", f, Tptl_frame_state::bad_trailer});
    }
    {
        // Any announced length under 10 is rejected as a length error even though 14 bytes are
        // present.
        auto f = frame_of(14);
        f[0] = 9;
        cases.push_back({"length 9", f, Tptl_frame_state::bad_length});
        f[0] = 0;
        cases.push_back({"length 0", f, Tptl_frame_state::bad_length});
    }
    {
        // Lengths from 32768 up are rejected, so 32767 is the largest valid frame.
        auto f = frame_of(32768 + 14);
        f[0] = 0x00, f[1] = 0x80;
        cases.push_back({"length 32768", f, Tptl_frame_state::bad_length});
        f[0] = 0xFF, f[1] = 0xFF;
        cases.push_back({"length 65535", f, Tptl_frame_state::bad_length});
    }
    {
        auto f = frame_of(20);
        f[3] = 0;
        cases.push_back({"bad mark", f, Tptl_frame_state::bad_marks});
    }
    {
        auto f = frame_of(20);
        f[19] = 0x1D;
        cases.push_back({"bad trailer", f, Tptl_frame_state::bad_trailer});
    }
    {
        // Fewer bytes than announced reads as incomplete, not as an error, so a caller can wait
        // for more; the same holds when even the head has not fully arrived.
        auto f = frame_of(20);
        f.pop_back();
        cases.push_back({"one byte short", f, Tptl_frame_state::incomplete});
        f.resize(9);
        cases.push_back({"fewer than 10 bytes", f, Tptl_frame_state::incomplete});
    }
    {
        auto f = frame_of(20);
        auto g = frame_of(14);
        f.insert(f.end(), g.begin(), g.end());
        // Bytes after the announced length are not judged, so a frame followed by the next one
        // still checks as valid.
        cases.push_back({"followed by another", f, Tptl_frame_state::valid});
    }
    for (const auto& c : cases) EXPECT_EQ(ptl_check_frame(c.bytes.data(), c.bytes.size()), c.state) << c.what;
    EXPECT_EQ(ptl_check_frame(nullptr, 100), Tptl_frame_state::incomplete);
}

// Unlike the check, ptl_is_frame needs the byte count to equal the announced length: one byte
// short or one byte extra both fail.
TEST(FrameCheck, IsFrameWantsExactlyOneFrame) {
    auto f = frame_of(20);
    EXPECT_TRUE(ptl_is_frame(f.data(), f.size()));
    EXPECT_FALSE(ptl_is_frame(f.data(), f.size() - 1));
    f.push_back(0);
    EXPECT_FALSE(ptl_is_frame(f.data(), f.size()));
}

TEST(FrameHead, LengthAndCommandFromTheFirstBytes) {
    // 10 head + 2 body + 4 trailer gives 16; the length needs both of its bytes and the command
    // all 10 head bytes, otherwise each reads as 0.
    const auto f = FrameWriter().u16(200).frame(30230605);
    EXPECT_EQ(ptl_frame_length(f.data(), 2), 16);
    EXPECT_EQ(ptl_frame_length(f.data(), 1), 0);
    EXPECT_EQ(ptl_frame_command(f.data(), 10), 30230605u);
    EXPECT_EQ(ptl_frame_command(f.data(), 9), 0u);
}

TEST(FrameHead, PatchWritesOnlyInsideTheFrame) {
    auto f = frame_of(20);
    EXPECT_TRUE(ptl_patch_u32(f.data(), f.size(), 12, 0x04030201));
    EXPECT_EQ(f[12], 1);
    EXPECT_EQ(f[15], 4);
    // Offset 16 writes bytes 16 to 19, the last four of the 20-byte frame, and is allowed; offset
    // 17 would reach byte 20 and is refused.
    EXPECT_TRUE(ptl_patch_u32(f.data(), f.size(), 16, 0));
    EXPECT_FALSE(ptl_patch_u32(f.data(), f.size(), 17, 0));
    EXPECT_FALSE(ptl_patch_u32(f.data(), f.size(), 100, 0));
}

}  // namespace
