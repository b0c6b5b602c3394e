// What a processing thread's handlers send while it works through a run of frames, held back
// and written at the end of the run as one write per connection: a connection that several
// frames of the run reach (each member of a busy group) costs one system call, not one a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ztkernel/client_context.h"

namespace output_batch {

using Send = bool (*)(const ConnectionPtr& conn, const char* data, size_t length);

// From here on this thread's sends are held back, until flush().
void begin(Send send);
// Holds the frame back when this thread is holding; false when it is not (send it now).
bool hold(const ConnectionPtr& conn, std::span<const uint8_t> frame);
// Writes what is held, one write per connection in the order they were first reached, each
// connection's frames in the order they were sent, and ends holding.
void flush();

}  // namespace output_batch
