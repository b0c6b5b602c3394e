/*
 * Starts a program as a child process and follows it until it is reaped; it also provides /proc
 * readers for tests that watch the child. The constructor builds argv, the environment and every
 * descriptor before fork(), so the child only rearranges descriptors, sets limits and calls
 * execve. status_ is set once, by running(), when the child is reaped; after that signal() and the
 * destructor send nothing, because the pid may be reused. The destructor sends SIGTERM, waits up
 * to stopGrace without reaping, then sends SIGKILL and reaps.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zt::test {

namespace {

// Returns -1 for an empty name, which tells the caller to inherit the stream. O_CLOEXEC keeps this
// descriptor out of other programs, while the copies the child makes with dup2 lack the flag and
// survive exec.
int openOutput(const std::string& path, bool append) {
    if (path.empty()) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
}

void closeIfOpen(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
    // A name with a slash is returned as it stands, without checking that it exists. On PATH, an
    // empty entry means the current directory.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::size_t residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // Skips the six characters of "VmRSS:"; strtoul passes over the spaces and stops at the "
        // kB" unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    // An error ends the count. For this process's own pid, the listing also counts the descriptor
    // the iterator holds open.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// The peak starts from one sample taken here. The thread then polls every 10 ms, so spikes shorter
// than that can be missed.
PeakResident::PeakResident(pid_t pid) : peak_(residentKiB(pid)) {
    thread_ = std::thread([this, pid] {
        while (!done_.load()) {
            const std::size_t now = residentKiB(pid);
            if (now > peak_.load()) peak_.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

PeakResident::~PeakResident() {
    done_.store(true);
    thread_.join();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildProcess::ChildProcess(ChildSpec spec) : spec_(std::move(spec)) {
    if (spec_.argv.empty()) return;
    const auto found = findProgram(spec_.argv[0]);
    if (!found) return;
    const std::string program = *found;

    // The strings and pointer arrays are built before fork() and must stay alive until execve runs
    // in the child.
    std::vector<std::string> args = spec_.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Inherited variables whose name spec_.env sets are dropped, so each name appears once,
        // with the spec's value.
        if (!spec_.env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [key, value] : spec_.env) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int out = openOutput(path(spec_.outFile), spec_.append);
    // When both names are the same, err stays -1 and standard error goes to the out descriptor, so
    // both streams share one open file and one write position.
    const int err = spec_.errFile == spec_.outFile ? -1 : openOutput(path(spec_.errFile), spec_.append);
    const int devnull = spec_.nullStdin ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    const rlimit noCore{0, 0};
    const rlimit files{spec_.maxFiles, spec_.maxFiles};
    const rlimit fileSize{spec_.maxFileSize, spec_.maxFileSize};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    const char* dir = spec_.dir.empty() ? nullptr : spec_.dir.c_str();
    // stdoutFd takes precedence over outFile, but the out file is still opened, created and,
    // unless append is set, truncated.
    const int stdoutFd = spec_.stdoutFd >= 0 ? spec_.stdoutFd : out;
    // An empty errFile leaves standard error inherited even when outFile is set.
    const int stderrFd = spec_.errFile.empty() ? -1 : (err >= 0 ? err : out);

    // If fork fails, pid_ is -1, started() returns false, and the descriptors are still closed
    // below.
    pid_ = ::fork();
    if (pid_ == 0) {
        if (spec_.ownGroup) ::setpgid(0, 0);
        if (spec_.dieWithParent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Exit code 126 marks a failed chdir, and 127 below marks a failed execve.
        if (dir != nullptr && ::chdir(dir) != 0) ::_exit(126);
        if (devnull >= 0) ::dup2(devnull, 0);
        if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
        if (stderrFd >= 0) ::dup2(stderrFd, 2);
        // Last: one of the descriptors above may itself be number 3.
        if (spec_.passFd >= 0) {
            // dup2 of a descriptor onto itself changes nothing and would leave close-on-exec set,
            // so the flag is cleared directly instead.
            if (spec_.passFd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(spec_.passFd, 3);
            }
        }
        if (spec_.noCoreFiles) ::setrlimit(RLIMIT_CORE, &noCore);
        if (spec_.maxFiles != 0) ::setrlimit(RLIMIT_NOFILE, &files);
        if (spec_.maxFileSize != 0) {
            // An ignored signal stays ignored across exec.
            ::sigaction(SIGXFSZ, &ignore, nullptr);
            ::setrlimit(RLIMIT_FSIZE, &fileSize);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Set from both sides, so that the group exists before anyone signals it.
    if (pid_ > 0 && spec_.ownGroup) ::setpgid(pid_, pid_);
    closeIfOpen(out);
    closeIfOpen(err);
    closeIfOpen(devnull);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    if (!status_ && spec_.stopGrace > 0) {
        signal(SIGTERM);
        // The child stays unreaped meanwhile (WNOWAIT), so its pid and group id cannot pass on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(spec_.stopGrace);
        siginfo_t info{};
        // The loop ends when the child has exited (si_pid is set), when waitid fails, or when the
        // deadline passes.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // SIGKILL is sent even when the grace period ended with the child already exited; an unreaped
    // child ignores it.
    signal(SIGKILL);
    if (!status_) ::waitpid(pid_, nullptr, 0);
}

std::string ChildProcess::path(const std::string& file) const {
    // Relative names are joined to dir because the child runs there, so the parent reads the
    // output through the same path.
    if (file.empty() || file.front() == '/' || spec_.dir.empty()) return file;
    return spec_.dir + "/" + file;
}

void ChildProcess::signal(int signo) {
    // Once reaped, the pid (and a group of that id) may already belong to someone else.
    if (pid_ <= 0 || status_) return;
    ::kill(spec_.ownGroup ? -pid_ : pid_, signo);
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    // status_ is set once, on reaping, and never cleared, so later calls return false without
    // calling waitpid.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
}

void ChildProcess::kill(int signo) {
    signal(signo);
}

std::optional<int> ChildProcess::wait(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::stop(int signo, double seconds) {
    kill(signo);
    // A child that never started counts as stopped.
    return wait(seconds).has_value() || pid_ <= 0;
}

std::string ChildProcess::out() const {
    return readFile(path(spec_.outFile));
}

std::string ChildProcess::err() const {
    return readFile(path(spec_.errFile));
}

int ChildProcess::exitCode(int status) {
    // For example, a child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one position past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace zt::test
