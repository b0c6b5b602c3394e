// Dispatch of the kernel's requests: log-ins, offline notices and presence changes recorded,
// undelivered messages stored and pushed, status reports applied, member and friend lists answered.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/ptl_message_status.h"

class Ttcp_client;

// Acts on one frame from the kernel by its command code; answers go back through `client`.
// Runs on the link's I/O thread and blocks it for the presence writes.
void dispatchKernelFrame(Ttcp_client& client, const std::vector<uint8_t>& frame);

// Makes dispatchKernelFrame the link's handler of received frames.
void installKernelDispatcher(Ttcp_client& client);

// The status bits that a client may report through the kernel: delivered and read.
inline constexpr std::uint32_t kReportableStatusBits = MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ;
