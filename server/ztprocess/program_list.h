// The program list and the restart pacing that config/server.ini gives the monitor, each value checked:
// one that is no number, or out of its range, is refused with the file and the key named.
#pragma once

#include <string>
#include <vector>

#include "ztprocess/fun_monitor.h"
#include "ztprocess/sys_ini.h"

struct Program_list {
    // Why [ztprocess] or its linux cannot be used, naming the file and the key; names is then empty.
    std::string list_problem;
    // The listed programs, in list order.
    std::vector<std::string> names;
    // The file's pacing: the default for a delay it does not give, the given one for a delay refused.
    Restart_pacing pacing;
    // One text per refused delay, naming the file and the key.
    std::vector<std::string> delay_problems;

    bool usable() const { return list_problem.empty(); }
};

// Reads the list in ini; shown is the file's name in messages, pacing what a refused delay keeps.
Program_list read_program_list(const Tsys_ini& ini, const std::string& shown, const Restart_pacing& pacing);
