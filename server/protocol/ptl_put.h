// Frame writer: a Tptl_put_mem that writes the head on construction and the trailer on Done.
// Record writers build on it and keep room for the trailer, so a finished frame is always whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/ptl_put_mem.h"

class Tptl_put : public Tptl_put_mem {
  public:
    static constexpr std::size_t kTrailerSize = 4;

    // An owned, zero-filled buffer of size bytes.
    Tptl_put(uint32_t command, int size);
    // The given buffer (not owned), or an owned one when buffer is null.
    Tptl_put(uint32_t command, void* buffer, int size);

    // Room for the length, the marks and the command code; mark = 10.
    void Init();
    // Drops the body written so far, keeps the head.
    void Reset();
    // Appends the trailer; false when it did not fit (the frame is then not valid).
    bool Done();
    bool IsDone() const { return done; }

    uint32_t GetCommand() const { return command; }
    // Stamps the length and returns the frame as written so far.
    std::span<const uint8_t> GetFrame();

    // Helpers for record writers. Room for n more bytes and the trailer?
    bool HasRoom(std::size_t n) const { return Free() >= n + kTrailerSize; }
    // A body of fixed size need (fields plus the least the strings and tail take): when it does not
    // fit, nothing of it is written and the writer is marked Shortened.
    bool BeginBody(std::size_t need);
    // A text that leaves room for later bytes of the record and the trailer.
    bool PutStringFit(std::string_view text, std::size_t later) {
        return PutStringKeep(text, later + kTrailerSize);
    }
    bool PutUniStringFit(std::wstring_view text, std::size_t later) {
        return PutUniStringKeep(text, later + kTrailerSize);
    }
    // How many entries of entry bytes fit, leaving later bytes and the trailer free.
    std::size_t EntriesThatFit(std::size_t entry, std::size_t later) const;
    // Ends a record whose fixed part (written when `fixed` is true) reserved 2 bytes: a u16 length
    // and the enclosed frame, or a length of 0 when it does not fit. True when all was written.
    bool FinishWithBlock(bool fixed, std::span<const uint8_t> block);
    // Ends a record whose fixed part (written when `fixed` is true) closed with a u16 count: the
    // uids that fit (at most 0xFFFF) and their number patched into the count. Uids left out mark
    // the writer Shortened; returns how many were written.
    std::size_t FinishWithUids(bool fixed, std::span<const uint32_t> uids);

  private:
    uint32_t command;
    bool done = false;
};
