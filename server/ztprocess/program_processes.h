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

// What every process that a ztprocess starts carries in its environment, and hands on to what it
// starts in turn: the installation's real path, the run of ztprocess that started it and the program.
// A copy of the installation, a process that left its program's group or session, and one whose
// group number was since given to another all tell apart by it.
inline constexpr const char* identity_installation_key = "ZTPROCESS_INSTALLATION";
inline constexpr const char* identity_run_key = "ZTPROCESS_RUN";
inline constexpr const char* identity_program_key = "ZTPROCESS_PROGRAM";

struct Start_identity {
    std::string installation;
    std::string run;  // "<pid>.<start time>" of the ztprocess that started it
    std::string program;
};

// The run of the ztprocess that is the process pid; empty when it cannot be read.
std::string run_of(pid_t pid);
// The environment a start gets: env without any identity inherited, this one in front.
std::vector<std::string> start_environment(char* const* env, const Start_identity& identity);
// The identity a process carries; none when it carries none or its environment cannot be read (an
// ended process, or one of another user).
std::optional<Start_identity> process_identity(pid_t pid);

struct Started_process {
    Program_process process;
    Start_identity identity;
};
// The live processes, this one aside, that a ztprocess of the installation started, with what they
// started.
std::vector<Started_process> installation_processes(const std::string& installation);

// The process as it is now (its start time); none when it has ended.
std::optional<Program_process> live_process(pid_t pid);
// Alive: still the process it was (the same start time) and not ended.
bool process_live(const Program_process& process);
// Sends sig to that process, never to a later one of its pid: 0 when sent, else the error (ESRCH once
// it has ended).
int signal_process(const Program_process& process, int sig);
// The ended children of this process (zombies), and the live ones.
std::vector<pid_t> ended_children();
std::vector<Program_process> live_children();

// "12 34": pids for the log.
std::string pid_list(const std::vector<Program_process>& processes);

// The record of a started group, kept beside the program's run marker (notify/<name>.pid) so that the
// next ztprocess finds what a killed one left running: "<pgid> <start time> <session>\n".
std::string group_record_text(const Program_group& group);
std::optional<Program_group> parse_group_record(const std::string& text);
