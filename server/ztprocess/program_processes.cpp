#include "ztprocess/program_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The kernel's limit on a process name, terminator included.
constexpr std::size_t kCommLength = 16;
// How often a wait for a program's end looks again.
constexpr std::chrono::milliseconds kEndPoll{20};

std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return {};
    return buffer;
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a process runs; empty for kernel threads, zombies and processes we may not look into.
std::string executableOf(const std::string& proc_dir) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink((proc_dir + "/exe").c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    std::string exe(buffer, static_cast<std::size_t>(n));
    static const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
    return exe;
}

// Field 22 of /proc/<pid>/stat; 0 when it cannot be read.
unsigned long long startTimeOf(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may hold blanks and parentheses itself: fields are counted after the last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Fields 3 to 21, then the start time.
    for (int i = 3; i <= 21; ++i) fields >> field;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// Some thread of the process has not ended.
bool anyThreadLive(const std::string& proc_dir) {
    DIR* tasks = opendir((proc_dir + "/task").c_str());
    if (tasks == nullptr) return false;
    bool live = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(proc_dir + "/task/" + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        const char state = stat[close + 2];
        if (state != 'Z' && state != 'X') {
            live = true;
            break;
        }
    }
    closedir(tasks);
    return live;
}

bool hasEnded(const Program_process& process) {
    const std::string dir = "/proc/" + std::to_string(process.pid);
    if (startTimeOf(dir) != process.start_time) return true;
    return !anyThreadLive(dir);
}

std::string nameOf(const std::string& proc_dir) {
    std::ifstream in(proc_dir + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::vector<Program_file> program_files(const std::string& exepath, const std::string& name,
                                        const std::string& installed_path) {
    std::vector<Program_file> files;
    const auto add = [&files](const std::string& path, const std::string& shown) {
        const std::string real = resolved(path);
        if (real.empty() || shown.empty()) return;
        Program_file file{real, shown.substr(0, kCommLength - 1)};
        for (const Program_file& f : files) {
            if (f.path == file.path && f.name == file.name) return;
        }
        files.push_back(std::move(file));
    };
    add(exepath, baseName(exepath));
    if (!installed_path.empty()) add(installed_path, name);
    return files;
}

std::vector<Program_process> find_program_processes(const std::vector<Program_file>& files) {
    std::vector<Program_process> pids;
    if (files.empty()) return pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 1 || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        const std::string exe = executableOf(dir);
        if (exe.empty()) continue;
        const bool ours = std::any_of(files.begin(), files.end(), [&](const Program_file& f) {
            return f.path == exe && f.name == nameOf(dir);
        });
        if (ours) pids.push_back({static_cast<pid_t>(pid), startTimeOf(dir)});
    }
    closedir(proc);
    return pids;
}

bool signal_processes(const std::vector<Program_process>& processes, int sig) {
    bool sent = false;
    for (const Program_process& process : processes) {
        if (kill(process.pid, sig) == 0) sent = true;
    }
    return sent;
}

std::vector<Program_process> still_running(const std::vector<Program_process>& processes) {
    std::vector<Program_process> running;
    for (const Program_process& process : processes) {
        if (!hasEnded(process)) running.push_back(process);
    }
    return running;
}

bool wait_processes_ended(const std::vector<Program_process>& processes,
                          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (still_running(processes).empty()) return true;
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
