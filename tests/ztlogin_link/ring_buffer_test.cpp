#include "ztlogin/src/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> seq(std::size_t n, uint8_t start) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(RingBuffer, WrapsAroundAndKeepsOrder) {
    RingBuffer ring(8);
    const auto a = seq(6, 1);
    EXPECT_EQ(ring.write(a.data(), a.size()), 6u);
    std::vector<uint8_t> out(4);
    EXPECT_EQ(ring.read(out.data(), 4), 4u);
    EXPECT_EQ(out, seq(4, 1));
    // Two left at positions 4 and 5; six more wrap past the end.
    const auto b = seq(6, 7);
    EXPECT_EQ(ring.write(b.data(), b.size()), 6u);
    EXPECT_EQ(ring.readableSize(), 8u);
    EXPECT_EQ(ring.writableSize(), 0u);
    std::vector<uint8_t> all(8);
    EXPECT_EQ(ring.peek(all.data(), 8), 8u);
    EXPECT_EQ(all, seq(8, 5));
    EXPECT_EQ(ring.readableSize(), 8u) << "peek consumes nothing";
}

TEST(RingBuffer, WriteStopsAtCapacityAndConsumeIsBounded) {
    RingBuffer ring(4);
    const auto a = seq(6, 1);
    EXPECT_EQ(ring.write(a.data(), a.size()), 4u);
    ring.consume(10);
    EXPECT_EQ(ring.readableSize(), 0u);
    std::vector<uint8_t> out(3);
    EXPECT_EQ(ring.read(out.data(), 3), 0u);
}

TEST(RingBuffer, ResetEmptiesIt) {
    RingBuffer ring(4);
    const auto a = seq(3, 1);
    ring.write(a.data(), 3);
    ring.reset();
    EXPECT_EQ(ring.readableSize(), 0u);
    EXPECT_EQ(ring.writableSize(), 4u);
    ring.write(a.data(), 3);
    std::vector<uint8_t> out(3);
    ring.read(out.data(), 3);
    EXPECT_EQ(out, a);
}

// What a socket read puts straight into the free room is read back in order, across the wrap.
TEST(RingBuffer, BytesWrittenIntoTheFreeSpansAreCommittedInOrder) {
    RingBuffer ring(8);
    const auto a = seq(6, 1);
    ring.write(a.data(), a.size());
    std::vector<uint8_t> out(4);
    ring.read(out.data(), 4);
    // Two stored at 4 and 5: the room is 6 and 7, then 0 to 3.
    RingBuffer::Spans room = ring.writableSpans();
    ASSERT_EQ(room.first_size, 2u);
    ASSERT_EQ(room.second_size, 4u);
    const auto b = seq(5, 7);
    std::copy(b.begin(), b.begin() + 2, room.first);
    std::copy(b.begin() + 2, b.end(), room.second);
    ring.commit(5);
    EXPECT_EQ(ring.readableSize(), 7u);
    std::vector<uint8_t> all(7);
    EXPECT_EQ(ring.read(all.data(), 7), 7u);
    EXPECT_EQ(all, seq(7, 5));

    // Empty again: the whole room is one span from the start.
    room = ring.writableSpans();
    EXPECT_EQ(room.first_size, 8u);
    EXPECT_EQ(room.second_size, 0u);
    ring.commit(20);
    EXPECT_EQ(ring.readableSize(), 8u) << "never more than the room";
    EXPECT_EQ(ring.writableSpans().first_size, 0u);
}

}  // namespace
