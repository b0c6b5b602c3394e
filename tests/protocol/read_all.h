// Runs the frame check and every record reader, tails included, over arbitrary bytes; shared by
// the random-frames test and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns a digest of what was read, so that nothing is optimised away.
uint64_t read_all_records(const uint8_t* data, std::size_t size);
