// Program frame of the remote-desktop repeater: the two service objects, the configuration reader,
// the stop signals and the time helpers that the rest of the repeater uses.
#pragma once

#include <cstdint>
#include <string>

class Trpt_node_list;
class Trpt_mode_agent;

extern Trpt_node_list* rpt_node_list;
extern Trpt_mode_agent* rpt_mode_agent;

// Directory of the running executable, absolute and canonical; empty when it cannot be found.
std::string getExecutablePath();
// Value of key in [section] of an INI file, the default port (IMSVR_REPEATER_PORT) when the file,
// section or key is missing.
std::string getIniValue(const std::string& path, const std::string& section, const std::string& key);
// The listening port from config/remote.ini beside the executable.
int getPort();

void sigint_interrupt(int);
void signal_exit(int);
// True once SIGINT or SIGUSR2 arrived.
bool stop_requested();

// Wall-clock milliseconds, truncated to 32 bits; compare differences modulo 2^32.
uint32_t GetTickCount();
// Milliseconds of a monotonic clock, truncated to 32 bits; used for waiting and expiry.
uint32_t SteadyTickCount();
void Sleep(unsigned milliseconds);
