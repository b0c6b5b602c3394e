// The field writer and reader: fit rules, encodings and the bounds of the reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_writer.h"
#include "protocol/ptl_get.h"
#include "protocol/ptl_get_mem.h"
#include "protocol/ptl_put.h"
#include "protocol/ptl_put_mem.h"
#include "protocol/ptl_utf8.h"

using zt::test::FrameWriter;

namespace {

// Copies only the bytes written so far, from the start of the buffer up to the cursor.
std::vector<uint8_t> written(Tptl_put_mem& w) {
    return {w.Data(), w.Data() + w.GetPosition()};
}

TEST(FieldWriter, IntegersAreLittleEndian) {
    Tptl_put_mem w(32);
    w.PutUint08(0x01);
    w.PutUint16(0x0302);
    w.PutUint32(0x07060504);
    w.PutUint64(0x0F0E0D0C0B0A0908ULL);
    w.PutSwitch(true);
    w.PutSwitch(static_cast<uint8_t>(7));
    w.PutBool08(false);
    // Each multi-byte integer comes out lowest byte first; PutSwitch writes true as 1 and passes a
    // uint8_t value through unchanged, and PutBool08(false) writes 0.
    const std::vector<uint8_t> expect{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 7, 0};
    EXPECT_EQ(written(w), expect);
    EXPECT_FALSE(w.Shortened());
}

TEST(FieldWriter, FitRulesAtTheEndOfTheBuffer) {
    struct Case {
        const char* what;
        int capacity;
        int cursor;
        bool (*put)(Tptl_put_mem&);
        bool fits;
    };
    // Integers fit if their size is at most the free bytes; chars, strings and memory blocks need
    // one more spare byte, for example "abc" takes 3 plus a NUL plus one spare, so 5 free bytes.
    const Case cases[] = {
        {"u32 exactly fits", 14, 10, [](Tptl_put_mem& w) { return w.PutUint32(1); }, true},
        {"u32 one over", 13, 10, [](Tptl_put_mem& w) { return w.PutUint32(1); }, false},
        {"u8 into the last byte", 11, 10, [](Tptl_put_mem& w) { return w.PutUint08(1); }, true},
        {"char keeps one byte free", 11, 10, [](Tptl_put_mem& w) { return w.PutChar08('a'); }, false},
        {"char with two free", 12, 10, [](Tptl_put_mem& w) { return w.PutChar08('a'); }, true},
        {"3-char string needs 5 free", 14, 10, [](Tptl_put_mem& w) { return w.PutString("abc"); }, false},
        {"3-char string with 5 free", 15, 10, [](Tptl_put_mem& w) { return w.PutString("abc"); }, true},
        {"empty string needs 2 free", 11, 10, [](Tptl_put_mem& w) { return w.PutString(""); }, false},
        {"memory keeps one byte free", 14, 10, [](Tptl_put_mem& w) { return w.PutMemory("abcd", 4); }, false},
        {"memory with one spare", 15, 10, [](Tptl_put_mem& w) { return w.PutMemory("abcd", 4); }, true},
        {"u64 one over", 17, 10, [](Tptl_put_mem& w) { return w.PutUint64(1); }, false},
    };
    for (const auto& c : cases) {
        Tptl_put_mem w(c.capacity);
        for (int i = 0; i < c.cursor; ++i) w.PutUint08(0);
        EXPECT_EQ(c.put(w), c.fits) << c.what;
        // A failed put leaves the cursor where it was and sets Shortened, so later smaller fields
        // can still go in.
        if (!c.fits) {
            EXPECT_EQ(w.GetPosition(), c.cursor) << c.what;
            EXPECT_TRUE(w.Shortened()) << c.what;
        }
    }
}

TEST(FieldWriter, SkippedFieldDoesNotStopSmallerOnes) {
    // Capacity 14 leaves 4 bytes after the 10-byte head: "abc" needs 5 and is skipped, then the
    // 2-byte u16 still fits and lands at offsets 10 and 11.
    Tptl_put p(20230613, 14);
    EXPECT_FALSE(p.PutString("abc"));
    EXPECT_TRUE(p.PutUint16(0xBEEF));
    EXPECT_EQ(p.GetPosition(), 12);
    EXPECT_EQ(p.Data()[10], 0xEF);
    EXPECT_EQ(p.Data()[11], 0xBE);
}

TEST(FieldWriter, GetBufferStampsTheSameLengthEachTime) {
    Tptl_put p(20230613, 64);
    p.PutUint16(200);
    p.PutUint32(5);
    p.Done();
    const uint8_t* first = p.GetBuffer();
    const uint8_t* second = p.GetBuffer();
    EXPECT_EQ(first, second);
    // 10 head + 2 + 4 body + 4 trailer gives 20, stamped into the two length bytes lowest first;
    // calling GetBuffer again returns the same pointer and the same stamp.
    EXPECT_EQ(first[0], 20);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(p.GetPosition(), 20);
}

TEST(FieldWriter, GivenBufferIsUsedAndResetKeepsTheHead) {
    std::vector<uint8_t> mine(32, 0xAA);
    // The writer builds its frame in the caller's vector; Reset drops the body but keeps the
    // 10-byte head, so the frame is head + one byte 5 + trailer = 15, with the command stored
    // lowest byte first.
    Tptl_put p(0x01020304, mine.data(), static_cast<int>(mine.size()));
    p.PutUint32(9);
    p.Reset();
    EXPECT_EQ(p.GetPosition(), 10);
    p.PutUint08(5);
    p.Done();
    p.GetBuffer();
    const std::vector<uint8_t> expect{15, 0, 0x1C, 0x1D, 0x1E, 0x1F, 4, 3, 2, 1, 5, 0x1F, 0x1E, 0x1D, 0x1C};
    EXPECT_EQ(std::vector<uint8_t>(mine.begin(), mine.begin() + 15), expect);
}

TEST(FieldWriter, DoneWritesAllOfTheTrailerOrNone) {
    Tptl_put p(1, 13);
    // Capacity 13 leaves 3 free bytes, too few for the 4-byte trailer, so nothing is added; at 14
    // the trailer fits and a second Done leaves the length at 14.
    EXPECT_FALSE(p.Done());
    EXPECT_EQ(p.GetPosition(), 10);
    Tptl_put q(1, 14);
    EXPECT_TRUE(q.Done());
    EXPECT_TRUE(q.Done());  // a second call adds nothing
    EXPECT_EQ(q.GetPosition(), 14);
}

TEST(FieldWriter, StringKeepCutsAtACharacterBoundary) {
    // "a" + three 3-byte characters; keep 1 byte after the NUL.
    const std::string text = "a\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";
    struct Case {
        int capacity;
        std::size_t written;
    };
    // free = capacity; text room = capacity - 1 (keep) - 1 (NUL)
    for (const Case c : {Case{12, 10}, Case{11, 7}, Case{10, 7}, Case{9, 7}, Case{8, 4}, Case{5, 1},
                         Case{3, 1}, Case{2, 0}}) {
        Tptl_put_mem w(c.capacity);
        const bool full = w.PutStringKeep(text, 1);
        EXPECT_EQ(full, c.written == text.size()) << c.capacity;
        EXPECT_EQ(w.GetPosition(), c.written + 1) << c.capacity;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.Data())), text.substr(0, c.written))
            << c.capacity;
        EXPECT_GE(w.Free(), 1u);
    }
    // With one byte there is no room even for the NUL plus the kept byte, so nothing is written
    // and Shortened is set.
    Tptl_put_mem none(1);
    EXPECT_FALSE(none.PutStringKeep(text, 1));
    EXPECT_EQ(none.GetPosition(), 0);
    EXPECT_TRUE(none.Shortened());
}

TEST(FieldReader, ReadsPastTheLimitAsZeroAndKeepsTheCursor) {
    const uint8_t bytes[] = {1, 2, 3};
    Tptl_get_mem r(bytes, 3);
    // A 4-byte read from 3 bytes fails as a whole: it returns 0, the cursor stays at 0 and Missed
    // is set, so the next smaller read still starts at the first byte.
    EXPECT_EQ(r.GetUint32(), 0u);
    EXPECT_EQ(r.GetPosition(), 0);
    EXPECT_TRUE(r.Missed());
    EXPECT_EQ(r.GetUint16(), 0x0201);
    // After the u16 only one byte is left, so a second u16 reads 0, while the single u8 still
    // reads 3.
    EXPECT_EQ(r.GetUint16(), 0);
    EXPECT_EQ(r.GetUint08(), 3);
    EXPECT_FALSE(r.GetSwitch());
    uint8_t dest[2] = {9, 9};
    EXPECT_FALSE(r.GetMemory(dest, 1));
    EXPECT_EQ(dest[0], 9);
}

TEST(FieldReader, SwitchIsTrueOnlyForOne) {
    // Each switch read consumes one byte, and only the value 1 reads as true; 2 and 0xFF read as
    // false.
    const uint8_t bytes[] = {0, 1, 2, 0xFF};
    Tptl_get_mem r(bytes, 4);
    EXPECT_FALSE(r.GetSwitch());
    EXPECT_TRUE(r.GetSwitch());
    EXPECT_FALSE(r.GetSwitch());
    EXPECT_FALSE(r.GetSwitch());
    EXPECT_EQ(r.GetPosition(), 4);
}

TEST(FieldReader, StringsAreBoundedByDestinationAndLimit) {
    // "abcdef" NUL, u16 0x0807
    const uint8_t bytes[] = {'a', 'b', 'c', 'd', 'e', 'f', 0, 7, 8};
    {
        Tptl_get_mem r(bytes, sizeof bytes);
        char dest[4];
        std::memset(dest, 'x', sizeof dest);
        // Into a 4-byte destination only "abc" plus its NUL fits; the read still succeeds but sets
        // Cut, and the cursor moves past the whole string and its NUL so the u16 after it reads
        // correctly.
        EXPECT_TRUE(r.GetString(dest));
        EXPECT_STREQ(dest, "abc");
        EXPECT_TRUE(r.Cut());
        EXPECT_EQ(r.GetUint16(), 0x0807) << "the cursor moves past the whole string";
    }
    {
        // No NUL before the limit: the destination stays, later fields read as missing.
        Tptl_get_mem r(bytes, 5);
        char dest[16] = "keep";
        // With only 5 bytes no NUL is found, so the read fails and the destination keeps its old
        // contents.
        EXPECT_FALSE(r.GetString(dest));
        EXPECT_STREQ(dest, "keep");
        EXPECT_EQ(r.GetUint08(), 0);
        EXPECT_TRUE(r.Missed());
    }
    {
        // At the limit: nothing to read.
        Tptl_get_mem r(bytes, 0);
        std::string s = "keep";
        EXPECT_FALSE(r.GetString(s));
        EXPECT_EQ(s, "keep");
    }
}

TEST(FieldReader, StringCutKeepsWholeCharacters) {
    FrameWriter b;
    // Six bytes of text into a 6-byte destination leave room for 5, which would end in the middle
    // of the second character, so only the first whole character is kept.
    b.str("\xE4\xB8\xAD\xE6\x96\x87");  // two 3-byte characters
    Tptl_get_mem r(b.bytes.data(), static_cast<int>(b.bytes.size()));
    char dest[6];
    EXPECT_TRUE(r.GetString(dest));
    EXPECT_STREQ(dest, "\xE4\xB8\xAD");
}

TEST(FrameReader, LimitIsTheAnnouncedLengthWhenMoreArrives) {
    // Length 12, 20 bytes handed over: a u32 at body offset 2 lies past the limit.
    std::vector<uint8_t> bytes = FrameWriter().u16(200).u32(0x11223344).u32(0).frame(20230613);
    bytes.resize(20);  // the trailer cut off
    bytes[0] = 12;
    ASSERT_EQ(bytes.size(), 20u);
    Tptl_get r(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(r.GetCommand(), 20230613u);
    EXPECT_EQ(r.GetUint16(), 200);
    EXPECT_EQ(r.GetUint32(), 0u);
}

TEST(FrameReader, LimitIsTheBytesReceivedWhenFewerArrive) {
    std::vector<uint8_t> bytes = FrameWriter().u16(200).u32(0x11223344).frame(20230613);
    Tptl_get r(bytes.data(), 14);  // announced 20
    // GetLength reports the announced 20 even though only 14 bytes came; the limit of 14 lets the
    // u16 at offsets 10 and 11 read, and the u32 at 12 to 15 does not.
    EXPECT_EQ(r.GetLength(), 20);
    EXPECT_EQ(r.GetUint16(), 200);
    EXPECT_EQ(r.GetUint32(), 0u);
    // A null buffer reads as a frame of length 0 with nothing in it.
    Tptl_get none(nullptr, 64);
    EXPECT_EQ(none.GetLength(), 0);
    EXPECT_EQ(none.GetUint08(), 0);
}

TEST(FrameReader, LengthBelowTheHeadLeavesNothingToRead) {
    // The length field itself lies past a limit of 0 or 1: nothing is left, however many bytes came.
    for (const uint8_t announced : {0, 1}) {
        std::vector<uint8_t> bytes = FrameWriter().u16(200).u32(7).frame(20230613);
        bytes[0] = announced;
        bytes[1] = 0;
        Tptl_get r(bytes.data(), static_cast<int>(bytes.size()));
        // With a limit below 2 even the length field is outside the frame, so every remaining
        // count is 0 and a view of one byte has no data pointer.
        EXPECT_EQ(r.Remaining(), 0u) << int(announced);
        EXPECT_EQ(r.BodyRemaining(), 0u) << int(announced);
        EXPECT_EQ(r.GetUint16(), 0) << int(announced);
        EXPECT_FALSE(r.GetView(1).data()) << int(announced);
    }
}

TEST(FrameReader, ResetReadsTheBodyAgain) {
    std::vector<uint8_t> bytes = FrameWriter().u32(0xCAFEBABE).frame(7);
    Tptl_get r(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(r.GetUint32(), 0xCAFEBABEu);
    // Reset moves the cursor back to the body start at offset 10, so the same u32 reads again;
    // GetMarks points at the four mark bytes after the length field.
    r.Reset();
    EXPECT_EQ(r.GetPosition(), 10);
    EXPECT_EQ(r.GetUint32(), 0xCAFEBABEu);
    const uint8_t marks[] = {0x1C, 0x1D, 0x1E, 0x1F};
    EXPECT_EQ(std::memcmp(r.GetMarks(), marks, 4), 0);
}

TEST(WideText, ChineseIsWrittenAsThreeByteSequencesAndReadBack) {
    const std::wstring text = L"\u4E2D\u6587 ok";
    Tptl_put_mem w(64);
    ASSERT_TRUE(w.PutUniString(text));
    // Each of the two wide characters becomes a 3-byte UTF-8 sequence, the ASCII part stays one
    // byte each, and a NUL ends the field; reading back gives the original wide string.
    const std::vector<uint8_t> expect{0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87, ' ', 'o', 'k', 0};
    EXPECT_EQ(written(w), expect);
    Tptl_get_mem r(w.Data(), w.GetPosition());
    std::wstring back;
    ASSERT_TRUE(r.GetUniString(back));
    EXPECT_EQ(back, text);
}

TEST(WideText, ConversionCoversEveryLengthAndReplacesWhatUtf8CannotCarry) {
    EXPECT_EQ(unicode_to_utf8(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_to_unicode("\xC3\xA9\xF0\x9F\x98\x80"), L"\u00E9\U0001F600");
    // A lone surrogate value and a value above the Unicode range both encode as the 3-byte
    // replacement character.
    EXPECT_EQ(unicode_to_utf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(unicode_to_utf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    // Overlong, stray continuation, truncated sequence.
    EXPECT_EQ(utf8_to_unicode("\xC0\xAF"
                              "a\x80"
                              "b\xE4\xB8"),
              L"\uFFFD\uFFFDa\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(utf8_to_unicode(""), L"");
}

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
    const std::string text = "ab\xE4\xB8\xAD";
    EXPECT_EQ(ptl_utf8_prefix(text, 10), 5u);
    EXPECT_EQ(ptl_utf8_prefix(text, 5), 5u);
    // The text is "ab" plus one 3-byte character; any limit of 3 or 4 would cut that character, so
    // the prefix falls back to 2.
    EXPECT_EQ(ptl_utf8_prefix(text, 4), 2u);
    EXPECT_EQ(ptl_utf8_prefix(text, 3), 2u);
    EXPECT_EQ(ptl_utf8_prefix(text, 2), 2u);
    EXPECT_EQ(ptl_utf8_prefix(text, 0), 0u);
    char field[4];
    // A 4-byte field holds 3 text bytes; "ab" plus the character needs 5, so only "ab" is stored
    // and false is returned, while "xyz" fits exactly and returns true.
    EXPECT_FALSE(ptl_set_text(field, text));
    EXPECT_STREQ(field, "ab");
    EXPECT_TRUE(ptl_set_text(field, "xyz"));
    EXPECT_STREQ(field, "xyz");
}

// A 4-byte character (an emoji) has three continuation bytes after its lead: every cut that would
// land after one, two or three of them ends before the character instead.
TEST(Utf8Prefix, NeverEndsInsideAFourByteCharacter) {
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
    const struct {
        std::string text;
        std::size_t max, prefix;
    } cases[] = {
        {"a" + grin + "b", 6, 6}, {"a" + grin + "b", 5, 5}, {"a" + grin + "b", 4, 1},
        {"a" + grin + "b", 3, 1}, {"a" + grin + "b", 2, 1}, {"a" + grin + "b", 1, 1},
        {grin + grin, 7, 4},      {grin + grin, 6, 4},      {grin + grin, 5, 4},
        {grin + grin, 4, 4},      {grin + grin, 3, 0},      {grin, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ptl_utf8_prefix(c.text, c.max), c.prefix) << "max " << c.max;

    // Five bytes hold the 4-byte character and its NUL, so it fits; "a" plus the character needs 6
    // and is cut back to "a".
    char field[5];
    EXPECT_TRUE(ptl_set_text(field, grin));
    EXPECT_EQ(std::string(field), grin);
    EXPECT_FALSE(ptl_set_text(field, "a" + grin));
    EXPECT_STREQ(field, "a");
}

}  // namespace
