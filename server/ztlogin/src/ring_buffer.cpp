/*
 * A fixed-capacity byte ring: write, peek and read copy in at most two pieces, split where the
 * storage wraps, while readPos, writePos and size track the stored bytes. writableSpans and commit
 * let a socket read land straight in the ring instead.
 */
#include "ztlogin/src/ring_buffer.h"

#include <algorithm>
#include <cstring>

RingBuffer::RingBuffer(std::size_t capacity) : buffer(capacity), capacity(capacity) {}

std::size_t RingBuffer::write(const void* data, std::size_t len) {
    const std::size_t n = std::min(len, writableSize());
    if (n == 0) return 0;
    const auto* src = static_cast<const uint8_t*>(data);
    // For example, capacity 8, writePos 6 and size 2 give 6 bytes of room; writing 5 copies 2 to
    // the end, then 3 to the start, and leaves writePos 3 and size 7.
    const std::size_t first = std::min(n, capacity - writePos);
    std::memcpy(buffer.data() + writePos, src, first);
    // When there is no wrap this copies 0 bytes.
    std::memcpy(buffer.data(), src + first, n - first);
    writePos = (writePos + n) % capacity;
    size += n;
    return n;
}

std::size_t RingBuffer::peek(void* dest, std::size_t len) const {
    const std::size_t n = std::min(len, size);
    if (n == 0) return 0;
    auto* out = static_cast<uint8_t*>(dest);
    const std::size_t first = std::min(n, capacity - readPos);
    std::memcpy(out, buffer.data() + readPos, first);
    // Mirrors write: the second piece is empty unless the stored bytes wrap past the end.
    std::memcpy(out + first, buffer.data(), n - first);
    return n;
}

void RingBuffer::consume(std::size_t n) {
    n = std::min(n, size);
    if (n == 0) return;
    readPos = (readPos + n) % capacity;
    size -= n;
}

std::size_t RingBuffer::read(void* dest, std::size_t len) {
    const std::size_t n = peek(dest, len);
    consume(n);
    return n;
}

void RingBuffer::reset() {
    readPos = 0;
    writePos = 0;
    size = 0;
}

RingBuffer::Spans RingBuffer::writableSpans() {
    // An empty ring starts over at 0: the whole room is then one span.
    if (size == 0) reset();
    Spans spans;
    const std::size_t room = writableSize();
    if (room == 0) return spans;
    spans.first = buffer.data() + writePos;
    spans.first_size = std::min(room, capacity - writePos);
    if (spans.first_size < room) {
        spans.second = buffer.data();
        spans.second_size = room - spans.first_size;
    }
    return spans;
}

void RingBuffer::commit(std::size_t n) {
    // Counts are clamped to the free room; the bytes are taken as already written from writePos
    // onward, first span first.
    n = std::min(n, writableSize());
    writePos = (writePos + n) % capacity;
    size += n;
}
