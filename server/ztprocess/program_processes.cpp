#include "ztprocess/program_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

// How often a wait for a program's end looks again.
constexpr std::chrono::milliseconds kEndPoll{20};

// The fields of /proc/<pid>/stat that tell a process's group apart.
struct Process_stat {
    char state = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    unsigned long long start_time = 0;  // field 22
};

std::optional<Process_stat> readStat(const std::string& path) {
    // Read whole: the name in parentheses may hold line breaks, blanks and parentheses itself, so the
    // fields are counted after the last ")". A process that ends meanwhile fails the read (ESRCH).
    std::string stat;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) stat.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    Process_stat out;
    long ppid = 0;
    long pgrp = 0;
    long session = 0;
    if (!(fields >> out.state >> ppid >> pgrp >> session)) return std::nullopt;
    std::string skipped;
    // Fields 7 to 21, then the start time.
    for (int i = 7; i <= 21; ++i) fields >> skipped;
    if (!(fields >> out.start_time)) return std::nullopt;
    out.pgrp = static_cast<pid_t>(pgrp);
    out.session = static_cast<pid_t>(session);
    return out;
}

bool ended(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// Some thread of the process has not ended.
bool anyThreadLive(const std::string& proc_dir) {
    DIR* tasks = opendir((proc_dir + "/task").c_str());
    if (tasks == nullptr) return false;
    bool live = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const auto stat = readStat(proc_dir + "/task/" + entry->d_name + "/stat");
        if (stat && !ended(stat->state)) {
            live = true;
            break;
        }
    }
    closedir(tasks);
    return live;
}

}  // namespace

Program_group started_group(pid_t leader) {
    const auto stat = readStat("/proc/" + std::to_string(leader) + "/stat");
    if (!stat || stat->pgrp != leader) return {};
    return {leader, stat->start_time, stat->session};
}

std::vector<Program_process> group_processes(const Program_group& group) {
    std::vector<Program_process> live;
    if (group.empty()) return live;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return live;
    bool foreign = false;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 1) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        const auto stat = readStat(dir + "/stat");
        if (!stat || stat->pgrp != group.pgid) continue;
        // A group has one session, and every process of it started after the first one; its first one,
        // while it lives, is the one started. Otherwise the number was given to a later group.
        if (stat->session != group.session || stat->start_time < group.start_time ||
            (pid == group.pgid && stat->start_time != group.start_time)) {
            foreign = true;
            break;
        }
        if (!ended(stat->state) || anyThreadLive(dir))
            live.push_back({static_cast<pid_t>(pid), stat->start_time});
    }
    closedir(proc);
    if (foreign) live.clear();
    return live;
}

bool signal_group(const Program_group& group, int sig) {
    if (group_processes(group).empty()) return false;
    return kill(-group.pgid, sig) == 0;
}

bool wait_group_ended(const Program_group& group, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (group_processes(group).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kEndPoll);
    }
}

std::string pid_list(const std::vector<Program_process>& processes) {
    std::string text;
    for (const Program_process& process : processes) {
        if (!text.empty()) text += ' ';
        text += std::to_string(process.pid);
    }
    return text;
}

std::string group_record_text(const Program_group& group) {
    return std::to_string(group.pgid) + " " + std::to_string(group.start_time) + " " +
           std::to_string(group.session) + "\n";
}

std::optional<Program_group> parse_group_record(const std::string& text) {
    std::istringstream in(text);
    long long pgid = 0;
    unsigned long long start_time = 0;
    long long session = 0;
    std::string rest;
    if (!(in >> pgid >> start_time >> session) || (in >> rest)) return std::nullopt;
    // Never a group that a signal to it would make every process of ours or init's.
    if (pgid <= 1 || session <= 0 || pgid > INT_MAX || session > INT_MAX) return std::nullopt;
    return Program_group{static_cast<pid_t>(pgid), start_time, static_cast<pid_t>(session)};
}
