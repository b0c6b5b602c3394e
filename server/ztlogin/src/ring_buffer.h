// Byte ring that holds what the kernel link has received and not yet cut into frames. It has no
// lock of its own: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class RingBuffer {
  public:
    explicit RingBuffer(std::size_t capacity);

    std::size_t writableSize() const { return capacity - size; }
    std::size_t readableSize() const { return size; }

    // Copies as much of data as fits; returns the count copied.
    std::size_t write(const void* data, std::size_t len);
    // Copies up to len stored bytes into dest without consuming them; returns the count.
    std::size_t peek(void* dest, std::size_t len) const;
    void consume(std::size_t n);
    std::size_t read(void* dest, std::size_t len);
    void reset();

    // The free room as up to two spans (the second one after the wrap), so that a socket read can land
    // in the ring itself; commit then counts the bytes that were written there, in span order.
    struct Spans {
        uint8_t* first = nullptr;
        std::size_t first_size = 0;
        uint8_t* second = nullptr;
        std::size_t second_size = 0;
    };
    Spans writableSpans();
    void commit(std::size_t n);

  private:
    std::vector<uint8_t> buffer;
    std::size_t capacity;
    std::size_t readPos = 0;
    std::size_t writePos = 0;
    std::size_t size = 0;
};
