// Frame reader: a Tptl_get_mem that reads the head on construction. The read limit is the
// smaller of the frame's announced length and the bytes actually handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocol/ptl_get_mem.h"

class Tptl_get : public Tptl_get_mem {
  public:
    // Reads the given bytes without copying; a null frame reads size zero bytes.
    Tptl_get(const void* frame, int size);

    // Reads length, marks and command code; mark = cursor (10).
    void Init();
    // Back to the start of the body, to read it again.
    void Reset();

    uint32_t GetCommand() const { return command; }
    uint16_t GetLength() const { return length; }
    const uint8_t* GetMarks() const { return marks; }

    // Bytes left before the trailer (or before the limit when the frame has none): what a tail's
    // entries may occupy.
    std::size_t BodyRemaining() const { return cursor < body_end ? body_end - cursor : 0; }
    // How many entries of entry bytes the rest of the body holds, at most count.
    std::size_t EntriesLeft(std::size_t count, std::size_t entry) const;
    // A u16 length and that many bytes, in place. Empty when the bytes are not all in the body
    // (then nothing past the length is read) or when n is above max (then they are skipped).
    std::span<const uint8_t> GetBlock(std::size_t max);
    // count u32 entries, or as many as the body holds (then marked Missed).
    std::vector<uint32_t> GetUint32List(std::size_t count);

  private:
    uint16_t length = 0;
    uint8_t marks[4] = {};
    uint32_t command = 0;
    std::size_t body_end = 0;
};
