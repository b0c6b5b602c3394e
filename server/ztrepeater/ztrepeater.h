// Program frame of the remote-desktop repeater: the two service objects, the configuration reader,
// the stop signals and the time helpers that the rest of the repeater uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "console/ports.h"

class Trpt_node_list;
class Trpt_mode_agent;

extern Trpt_node_list* rpt_node_list;
extern Trpt_mode_agent* rpt_mode_agent;

// Directory of the running executable, absolute and canonical; empty when it cannot be found.
std::string getExecutablePath();
// What an INI file holds for one key: whether it could be opened, the value of the first line of the
// key in its section (blanks around both trimmed), and the lines that are neither blank, comment,
// section nor key, each as "line N: text".
struct IniScan {
    bool opened = false;
    int error = 0;  // errno of the failed open
    std::optional<std::string> value;
    std::vector<std::string> skipped;
};
IniScan scanIni(const std::string& path, const std::string& section, const std::string& key);

// Value of key in [section] of an INI file, the default port (IMSVR_REPEATER_PORT) when the file,
// section or key is missing.
std::string getIniValue(const std::string& path, const std::string& section, const std::string& key);

// The listening port that a remote.ini gives: the default when the file, the key or its value is
// missing (with a note that says so), and an error instead when the value is no port.
struct PortSetting {
    int port = IMSVR_REPEATER_PORT;
    std::string error;
    std::vector<std::string> notes;
};
PortSetting readPortSetting(const std::string& path);

// The listening port from config/remote.ini beside the executable; prints the notes, and ends the
// process with exit code 1 when the file names a value that is no port.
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
