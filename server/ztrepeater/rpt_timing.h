// Waiting times of the repeater. The long ones can be shortened through the environment so that
// tests need not wait for minutes or hours:
//   ZT_RPT_KEEPALIVE_MS        silence before a waiting desktop server gets a keep-alive (60000)
//   ZT_RPT_EXPIRY_MS           age at which the sweep drops an unpaired node (36000000, ten hours)
//   ZT_RPT_SWEEP_MS            pause between two sweeps (600100)
//   ZT_RPT_CONNECT_TIMEOUT_MS  limit of the outgoing connect of a direct connection (10000)
#pragma once

#include <cstdint>

struct Trpt_timing {
    uint32_t keepalive_ms = 60000;
    uint32_t expiry_ms = 36000000;
    uint32_t sweep_ms = 600100;
    uint32_t connect_timeout_ms = 10000;
};

// Read once from the environment; values that are missing, not a number or 0 keep their default.
const Trpt_timing& rpt_timing();
