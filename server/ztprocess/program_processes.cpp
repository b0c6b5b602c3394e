#include "ztprocess/program_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

// How often a wait for a program's end looks again.
constexpr std::chrono::milliseconds kEndPoll{20};

// The fields of /proc/<pid>/stat that tell a process's group apart.
struct Process_stat {
    char state = 0;
    pid_t ppid = 0;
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
    out.ppid = static_cast<pid_t>(ppid);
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

// An environment holds at most a quarter of the stack limit; what lies beyond this is none of ours.
constexpr std::size_t kMaxEnvironBytes = std::size_t{4} << 20;

// The environment the process was started with, "KEY=value" entries; none when it cannot be read.
std::optional<std::vector<std::string>> readEnviron(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[8192];
    ssize_t n = 0;
    while (text.size() < kMaxEnvironBytes &&
           ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\0', at), text.size());
        entries.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

// The value of key in env, as getenv finds it (the first entry); none when absent.
std::optional<std::string> valueOf(const std::vector<std::string>& env, const std::string& key) {
    const std::string prefix = key + "=";
    for (const std::string& entry : env) {
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
}

bool isIdentityEntry(const char* entry) {
    for (const char* key : {identity_installation_key, identity_run_key, identity_program_key}) {
        const std::size_t len = std::strlen(key);
        if (std::strncmp(entry, key, len) == 0 && entry[len] == '=') return true;
    }
    return false;
}

// The pids of /proc, init and this process aside.
template <typename F>
void forEachProcess(F&& visit) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 1 || pid == self) continue;
        visit(static_cast<pid_t>(pid));
    }
    closedir(proc);
}

// Whose environment this process may read at all: another user's is not for an unprivileged one.
bool mayRead(pid_t pid) {
    if (geteuid() == 0) return true;
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == geteuid();
}

}  // namespace

std::string run_of(pid_t pid) {
    const auto stat = readStat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return {};
    return std::to_string(pid) + "." + std::to_string(stat->start_time);
}

std::vector<std::string> start_environment(char* const* env, const Start_identity& identity) {
    std::vector<std::string> out = {
        std::string(identity_installation_key) + "=" + identity.installation,
        std::string(identity_run_key) + "=" + identity.run,
        std::string(identity_program_key) + "=" + identity.program,
    };
    for (char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isIdentityEntry(*entry)) out.emplace_back(*entry);
    }
    return out;
}

std::optional<Start_identity> process_identity(pid_t pid) {
    const auto env = readEnviron(pid);
    if (!env) return std::nullopt;
    auto installation = valueOf(*env, identity_installation_key);
    if (!installation) return std::nullopt;
    Start_identity identity;
    identity.installation = std::move(*installation);
    identity.run = valueOf(*env, identity_run_key).value_or("");
    identity.program = valueOf(*env, identity_program_key).value_or("");
    return identity;
}

std::vector<Started_process> installation_processes(const std::string& installation) {
    std::vector<Started_process> found;
    if (installation.empty()) return found;
    forEachProcess([&](pid_t pid) {
        if (!mayRead(pid)) return;
        const auto before = live_process(pid);
        if (!before) return;
        auto identity = process_identity(pid);
        if (!identity || identity->installation != installation) return;
        // The pid may have gone to another process while its environment was read.
        if (!process_live(*before)) return;
        found.push_back({*before, std::move(*identity)});
    });
    return found;
}

std::optional<Program_process> live_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto stat = readStat(dir + "/stat");
    if (!stat || (ended(stat->state) && !anyThreadLive(dir))) return std::nullopt;
    return Program_process{pid, stat->start_time};
}

bool process_live(const Program_process& process) {
    const auto now = live_process(process.pid);
    return now && now->start_time == process.start_time;
}

int signal_process(const Program_process& process, int sig) {
    // The descriptor holds the process, not its pid: once it is checked to be the one meant, a signal
    // through it reaches that one or, when it has ended since, none.
    // Through syscall: the wrappers of some C libraries have no C++ linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (fd < 0 && errno != ENOSYS) return errno;
    if (!process_live(process)) {
        if (fd >= 0) ::close(fd);
        return ESRCH;
    }
    const int rc = fd >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0))
                           : ::kill(process.pid, sig);
    const int err = rc == 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return err;
}

std::vector<pid_t> ended_children() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    forEachProcess([&](pid_t pid) {
        const auto stat = readStat("/proc/" + std::to_string(pid) + "/stat");
        if (stat && stat->ppid == self && stat->state == 'Z') children.push_back(pid);
    });
    return children;
}

std::vector<Program_process> live_children() {
    std::vector<Program_process> children;
    const pid_t self = getpid();
    forEachProcess([&](pid_t pid) {
        const auto stat = readStat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat || stat->ppid != self) return;
        if (const auto live = live_process(pid)) children.push_back(*live);
    });
    return children;
}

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
