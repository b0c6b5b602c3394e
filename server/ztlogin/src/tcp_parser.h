// Dispatch of the kernel's requests: log-ins, offline notices and presence changes recorded,
// undelivered messages stored and pushed, status reports applied, member and friend lists answered.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/ptl_message_status.h"

class Ttcp_client;

// Acts on the kernel's frames by their command codes; answers go back through the client. Runs on
// the link's I/O thread only, and blocks it for the presence writes. The offline notices that come
// one after another are removed in one statement, before anything that followed them is handled,
// and confirmed to the kernel once they are gone, so that the kernel may forget those users.
class Tkernel_dispatcher {
  public:
    void onFrame(Ttcp_client& client, const std::vector<uint8_t>& frame);
    // The end of a read: the notices collected from it are applied now.
    void onDrained(Ttcp_client& client);

  private:
    void collectOffline(Ttcp_client& client, const std::vector<uint8_t>& frame);
    void applyOfflines(Ttcp_client& client);

    // The kernel's current presence term and the number of the last offline notice in it.
    std::optional<uint32_t> term_;
    uint32_t seq_ = 0;
    // Uids of notices not yet applied, numbered from first_seq_ on.
    std::vector<uint32_t> offline_;
    uint32_t first_seq_ = 0;
};

// Makes a dispatcher of its own the link's handler of received frames.
void installKernelDispatcher(Ttcp_client& client);

// The status bits that a client may report through the kernel: delivered and read.
inline constexpr std::uint32_t kReportableStatusBits = MESSAGE_STATUS_DELIVERED | MESSAGE_STATUS_READ;
