// The kernel's start-up settings: listener port, worker count, run mode, server key and the
// server identity file, all read from the INI files under config/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The configured port; IMSVR_KERNEL_PORT when config/ztkernel.ini is missing, 0 when its value is unusable.
uint32_t read_port();
// The port to listen on: IMSVR_KERNEL_PORT replaces 0 and anything beyond 65535.
int effective_port(uint32_t configured);

// The worker rule: the smaller of the configured count and the hardware threads + 2.
int configured_worker_limit();
// What the server makes of that limit: at least 3, the hardware threads when it is 0.
int worker_count_for(int limit);

// 0 office mode, 1 customer mode: any non-zero low byte of runmode is customer mode.
uint8_t read_runmode();

// The key a ztlogin server must present, when config/server.ini holds a valid one.
std::optional<std::string> read_server_key();

// A fresh identifier: 32 lower-case hexadecimal digits.
std::string new_uuid_string();
// The users whose presence rows this installation's kernel may have had written (PresenceJournal).
inline constexpr const char* kPresenceJournalFile = "./config/online.dat";

// Creates ./config/serverid.dat when missing; false when start-up cannot go on.
bool ensure_server_id();

struct ServerId {
    std::string id;
    std::string idex;
};
ServerId load_server_id();
