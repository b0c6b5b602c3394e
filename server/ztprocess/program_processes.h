// The processes of one program of this installation: found by the file they run (as /proc/<pid>/exe
// names it) and the name they carry, never by the name alone, so that a stop never reaches a second
// installation's programs of the same names nor anybody else's process of that name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A file a program runs from, resolved, and the name its processes carry (the kernel keeps its first
// 15 characters).
struct Program_file {
    std::string path;
    std::string name;
};

// The files of the program called name that the monitor starts as exepath: exepath itself (a program
// run directly) and the installation's own program of that name, installed_path (the one a starter
// script runs). Files that do not exist are left out.
std::vector<Program_file> program_files(const std::string& exepath, const std::string& name,
                                        const std::string& installed_path);

// One process, told from a later one that gets the same pid by its start time.
struct Program_process {
    pid_t pid = 0;
    unsigned long long start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
};

// Live processes that run one of the files under its name, this process left out. A file replaced
// while its program runs (a reinstall) still counts as the program's.
std::vector<Program_process> find_program_processes(const std::vector<Program_file>& files);

// Sends sig to each; true when at least one was signalled.
bool signal_processes(const std::vector<Program_process>& processes, int sig);

// Waits until every one has ended: gone, or with all its threads ended (a process whose main thread
// has returned still holds its sockets while other threads wind down). False when some still run at
// the deadline.
bool wait_processes_ended(const std::vector<Program_process>& processes,
                          std::chrono::steady_clock::time_point deadline);
// The ones of processes that have not ended.
std::vector<Program_process> still_running(const std::vector<Program_process>& processes);

// "12 34": pids for the log.
std::string pid_list(const std::vector<Program_process>& processes);
