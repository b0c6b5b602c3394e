// User ids that no other test process takes, in this run or in any earlier one against the same
// database: a database that is kept between runs still holds the rows of the ids earlier runs took.
#pragma once

#include <cstdint>

namespace zt::test {

// The next id of this process's own block. Each process claims its block once, from a counter in the
// private database, so neither a restarted count of process ids nor a fresh PID namespace hands one
// out twice. Ids lie between 10^8 (above what auto-increment columns give here) and 2 * 10^9 (below
// 2^31, since some callers take uids as signed 32-bit numbers, and below the probes some suites use).
std::uint32_t uniqueId();

}  // namespace zt::test
