// The processes of one started program: the process group its monitor started it in, told by the group's
// number, the start time of its first process and the session it runs in. A stop reaches exactly that
// group (a script, its interpreter and what it started), never another process that runs the same file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One process, told from a later one that gets the same pid by its start time.
struct Program_process {
    pid_t pid = 0;
    unsigned long long start_time = 0;  // clock ticks after boot, as /proc/<pid>/stat gives it
};

// A program's process group as its monitor started it: the group's number is the pid of its first
// process (the shell that runs exepath), whose start time and session tell it from a later group that
// got the same number.
struct Program_group {
    pid_t pgid = 0;
    unsigned long long start_time = 0;
    pid_t session = 0;

    bool empty() const { return pgid <= 0; }
};

// The group that leader leads, leader just started (it has not been waited for); empty when it cannot
// be read.
Program_group started_group(pid_t leader);

// The live processes of the group; none when its number now belongs to another group.
std::vector<Program_process> group_processes(const Program_group& group);

// Sends sig to the whole group while it still is the one started; true when sent.
bool signal_group(const Program_group& group, int sig);

// Waits until no process of the group runs (a process whose main thread has returned still holds its
// sockets while other threads wind down); false when some still run at the deadline.
bool wait_group_ended(const Program_group& group, std::chrono::steady_clock::time_point deadline);

// "12 34": pids for the log.
std::string pid_list(const std::vector<Program_process>& processes);

// The record of a started group, kept beside the program's run marker (notify/<name>.pid) so that the
// next ztprocess finds what a killed one left running: "<pgid> <start time> <session>\n".
std::string group_record_text(const Program_group& group);
std::optional<Program_group> parse_group_record(const std::string& text);
