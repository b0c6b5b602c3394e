/*
 * Builds a throwaway ztprocess installation: a temporary directory with config and notify folders,
 * programs linked, copied or written as scripts into it, and a server.ini written in one of three
 * ways. Tests start the real ztprocess there through runMonitor, then read what it and the
 * programs leave behind (run.pid, the log, the .starts and .events files beside each program) and
 * poll /proc for live processes. Names of most added programs go into names_, and every daemon pid
 * seen goes into daemons_. killAll, which the destructor calls, uses both to kill what the run
 * left. waitUntil reaps orphans on each poll, so that when this process is init of a pid namespace
 * ended programs do not linger as zombies.
 */
#include "installation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "test_env.h"
#include "wait.h"

namespace fs = std::filesystem;

namespace zt::test::process {

namespace {

// Collects every child that has already ended without blocking; the loop stops when waitpid
// returns 0 (children remain, none ended) or -1 (no children).
void reapOrphans() {
    // Only the init of our own pid namespace inherits the daemon's ended parents.
    if (getpid() != 1) return;
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// The stat line reads "pid (comm) state ...", and comm may hold spaces or ')'. The last ')' is
// therefore taken and the state letter is two characters after it: in "42 (a) b) S 1", the last
// ')' precedes " S", giving 'S'. It returns 0 when the text has no ')' or ends too soon.
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// write may take fewer bytes than asked, so the loop resumes from where the last call stopped; on
// an error or a zero-length write the rest is silently left unwritten.
void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// duration<double> defaults to seconds, so 30s becomes 30.0 for zt::test::waitUntil.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    return zt::test::waitUntil(
        [&] {
            reapOrphans();
            return cond();
        },
        std::chrono::duration<double>(deadline).count());
}

bool processAlive(pid_t pid) {
    if (pid <= 0) return false;
    const char state = processState(pid);
    // 'Z' is a zombie and 'X' is dead; 0 means the stat text could not be parsed.
    return state != 0 && state != 'Z' && state != 'X';
}

std::string processName(pid_t pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    // comm ends in a line break, which is dropped so names compare equal to plain strings.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Matches do not overlap because the search resumes past each one: "aaaa" holds "aa" twice.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

Installation::Installation(const std::string& folder) : dir_(folder) {
    fs::create_directories(path("config"));
    fs::create_directories(path("notify"));
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    // sizeof includes the terminating NUL, so the last index is sizeof - 2, which is 35, the last
    // of the 36 characters.
    std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
    for (int i = 0; i < 7; ++i) tag_ += alphabet[pick(rd)];
}

Installation::~Installation() {
    killAll();
}

bool Installation::groupRecorded(const std::string& program) const {
    return std::filesystem::exists(path("notify/" + program + ".pid"));
}

std::string Installation::uniqueName(const std::string& suffix) const {
    std::string name = "zq" + tag_ + suffix;
    // "zq" plus the 7-character tag take 9 characters, so only the first 6 characters of the
    // suffix survive: "kernel01" becomes "kernel".
    name.resize(std::min<std::size_t>(name.size(), 15));
    return name;
}

std::string Installation::addChild(const std::string& name, const std::string& subdir, Child_file file) {
    // An empty subdir puts the program straight into the installation directory.
    const std::string where = subdir.empty() ? dir_.path() : path(subdir);
    fs::create_directories(where);
    const std::string exepath = where + "/" + name;
    // A copy's /proc exe link points inside the installation, so killAll's last sweep can find it;
    // a symlink's process resolves to the shared binary and is found only by its name in names_.
    if (file == Child_file::copy) {
        fs::copy_file(ZT_PROCESS_CHILD, exepath);
        fs::permissions(exepath, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    } else {
        fs::create_symlink(ZT_PROCESS_CHILD, exepath);
    }
    names_.push_back(name);
    return exepath;
}

std::string Installation::addQuickScript(const std::string& name, bool with_time) {
    fs::create_directories(path("bin"));
    const std::string exepath = path("bin/" + name);
    // $0 is the script's path as invoked, so each start appends its own pid (and date's
    // nanoseconds) beside the script. The script ends at once and is not added to names_.
    std::ofstream(exepath) << "#!/bin/sh\necho \"$$" << (with_time ? " $(date +%s%N)" : "")
                           << "\" >> \"$0.starts\"\n";
    chmod(exepath.c_str(), 0755);
    return exepath;
}

std::string Installation::addShellScript(const std::string& name) {
    fs::create_directories(path("bin"));
    const std::string exepath = path("bin/" + name);
    // The background sleep's pid ($!) is recorded beside the shell's own pid, so a test can check
    // that the whole group was stopped.
    std::ofstream(exepath) << "#!/bin/sh\nsleep 600 &\necho \"$$ $!\" >> \"$0.starts\"\nwait\n";
    chmod(exepath.c_str(), 0755);
    names_.push_back(name);
    return exepath;
}

std::string Installation::addPythonScript(const std::string& name) {
    fs::create_directories(path("bin"));
    const std::string exepath = path("bin/" + name);
    // The script records its pid, then pauses until a signal ends it.
    std::ofstream(exepath) << "#!/usr/bin/python3\nimport os, signal, sys\n"
                              "with open(sys.argv[0] + '.starts', 'a') as f:\n"
                              "    f.write('%d\\n' % os.getpid())\n"
                              "while True:\n    signal.pause()\n";
    chmod(exepath.c_str(), 0755);
    names_.push_back(name);
    return exepath;
}

std::string Installation::addOutsideChild(const std::string& name) {
    // outside_ is a separate temporary directory, so this program lies outside the installation
    // folder.
    const std::string exepath = outside_ / name;
    fs::copy_file(ZT_PROCESS_CHILD, exepath);
    fs::permissions(exepath, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    names_.push_back(name);
    return exepath;
}

void Installation::makeChildExit(const std::string& exepath) {
    std::ofstream(exepath + ".exit") << "1";
}

void Installation::makeChildLinger(const std::string& exepath, long ms) {
    std::ofstream(exepath + ".linger") << ms;
}

// Lines read "<word> <ns>". Each "start" opens a new entry, and "usr2" and "end" fill the latest
// one. Lines before the first start, or lacking a space, are dropped. "start 100", "usr2 150",
// "end 400", "start 500" gives {100,150,400} and {500,0,0}.
std::vector<Child_events> Installation::runs(const std::string& exepath) const {
    std::vector<Child_events> out;
    for (const std::string& line : splitLines(readFile(exepath + ".events"))) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const long long at = std::atoll(line.c_str() + space + 1);
        const std::string what = line.substr(0, space);
        if (what == "start") out.push_back(Child_events{at, 0, 0});
        if (out.empty()) continue;
        if (what == "usr2") out.back().usr2 = at;
        if (what == "end") out.back().end = at;
    }
    return out;
}

std::string Installation::programList(const std::vector<Program>& programs, const std::string& extra) {
    std::ostringstream out;
    // Two programs a and b give "[ztprocess]", "linux=2", "svr1=a", "svr2=b". extra is written
    // next, before any program section, so its lines belong to [ztprocess].
    out << "[ztprocess]\nlinux=" << programs.size() << "\n";
    for (std::size_t i = 0; i < programs.size(); ++i)
        out << "svr" << i + 1 << "=" << programs[i].name << "\n";
    out << extra;
    for (const Program& p : programs) {
        out << "\n[" << p.name << "]\n";
        if (!p.exepath.empty()) out << "exepath=" << p.exepath << "\n";
        out << "state=" << p.state << "\nprotect=" << p.protect << "\n";
    }
    return out.str();
}

void Installation::writeConfig(const std::string& text, Write_mode mode) {
    const std::string target = path("config/server.ini");
    // The text goes to a temporary file first and is then renamed over the target, so a reader
    // sees either the old file or the whole new one.
    if (mode == Write_mode::rename) {
        const std::string temp = path("config/.server.ini.new");
        std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
        fs::rename(temp, target);
        return;
    }
    // O_TRUNC empties the file before writing, so a reader in between can see an empty or partial
    // config.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A reader during the 300 ms pause sees half the file; 10 bytes are written as 5, then 5.
    if (mode == Write_mode::in_place_slowly) {
        writeAll(fd, text.substr(0, text.size() / 2));
        std::this_thread::sleep_for(300ms);
        writeAll(fd, text.substr(text.size() / 2));
    } else {
        writeAll(fd, text);
    }
    close(fd);
}

int Installation::runMonitor(const std::vector<std::string>& args, const std::string& stdout_file) {
    ChildSpec spec;
    // The launcher comes first: {"setpriv","--reuid=1000"} runs setpriv --reuid=1000 ztprocess
    // followed by args.
    spec.argv = launcher_;
    spec.argv.push_back(zt::test::binaryPath("ztprocess"));
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.dir = dir_.path();
    spec.outFile = spec.errFile = stdout_file;
    spec.append = true;
    ChildProcess monitor(std::move(spec));
    if (!monitor.started()) return -1;
    // Death by a signal counts as not exiting and also gives -1.
    const auto status = monitor.wait(10);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

pid_t Installation::daemonPid() const {
    // atoi yields 0 for a missing or garbled file; negative values are also mapped to 0.
    const pid_t pid = std::atoi(readFile(path("run.pid")).c_str());
    return pid > 0 ? pid : 0;
}

bool Installation::daemonRunning() const {
    const pid_t pid = daemonPid();
    // The name check keeps a pid reused by another process from counting as the daemon; pid 1 is
    // never taken.
    if (pid <= 1 || !processAlive(pid) || processName(pid) != "ztprocess") return false;
    // Every daemon seen is remembered even through const calls, so killAll can kill one whose
    // run.pid was later overwritten.
    auto& seen = const_cast<std::vector<pid_t>&>(daemons_);
    if (std::find(seen.begin(), seen.end(), pid) == seen.end()) seen.push_back(pid);
    return true;
}

std::vector<pid_t> Installation::livePids(const std::string& name) const {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    // Non-numeric /proc entries give atoi 0 and are skipped by pid > 0.
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && processName(pid) == name && processAlive(pid)) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

std::vector<std::string> Installation::starts(const std::string& exepath) const {
    return splitLines(readFile(exepath + ".starts"));
}

void Installation::killAll() {
    // Records the pid currently in run.pid into daemons_ before they are killed.
    daemonRunning();
    for (const pid_t pid : daemons_) {
        // The name is checked again, so a pid reused since it was recorded is spared.
        if (processAlive(pid) && processName(pid) == "ztprocess") kill(pid, SIGKILL);
    }
    for (const std::string& name : names_) {
        for (const pid_t pid : livePids(name)) {
            // A program that leads its group (the monitor started it) takes what it started with it.
            if (getpgid(pid) == pid) kill(-pid, SIGKILL);
            // Also kills a process that leads no group of its own.
            kill(pid, SIGKILL);
        }
    }
    // Programs copied in (not stand-ins) that a killed daemon left running.
    DIR* proc = opendir("/proc");
    if (proc != nullptr) {
        while (const dirent* entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            std::error_code ec;
            const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
            // rfind at position 0 is a prefix test. The trailing "/" keeps a sibling folder with
            // the same prefix from matching. A failed read_symlink gives an empty path that never
            // matches, and pid > 1 also skips entries that parse to 0.
            if (pid > 1 && exe.rfind(dir() + "/", 0) == 0) kill(pid, SIGKILL);
        }
        closedir(proc);
    }
    // Collects the processes just killed when this process is namespace init.
    reapOrphans();
}

}  // namespace zt::test::process
