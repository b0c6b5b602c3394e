// The kernel's start-up settings: listener port, worker count, run mode, server key and the
// server identity file, all read from the INI files under config/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/shared_settings.h"

// Each reader below prints what IniFile::load says of a missing or unreadable file and a warning for
// a default taken in place of a written value; a file with a bad line, a key given twice with
// different values or a run mode out of range throws zt::ConfigError.

// The port of config/ztkernel.ini, IMSVR_KERNEL_PORT when the file is missing or the value is
// no port.
int read_port();

// The worker rule: the smaller of the configured count and the hardware threads + 2.
int configured_worker_limit();
// What the server makes of that limit: at least 3, the hardware threads when it is 0.
int worker_count_for(int limit);

// 0 office mode, 1 customer mode, as ztlogin reads the same file.
uint8_t read_runmode();

// The key a ztlogin server must present, when config/server.ini holds a valid one.
std::optional<std::string> read_server_key();

// Everything the start takes from config/, read before anything starts.
struct KernelSettings {
    int port = 0;
    int worker_limit = 0;
    uint8_t runmode = 0;
    std::optional<std::string> server_key;
};
KernelSettings read_kernel_settings();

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
