// A stand-in for a monitored program. Every start appends "pid cwd umask ignored-signals" (the SigIgn mask
// of /proc/self/status) to <argv[0]>.starts; it ends at
// once (exit code 3) when <argv[0]>.exit exists, else it waits for a signal. When <argv[0]>.linger holds
// a number of milliseconds, it records "start", "usr2" and "end" with their CLOCK_MONOTONIC times in ns
// to <argv[0]>.events and ends that long after SIGUSR2 (never, for a negative number). Linked under
// several unique names, so that each test tells its own copies from every other test's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace {

std::string ignoredSignals() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    }
    return "?";
}

void append(const std::string& path, const char* text, int len) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, text, static_cast<std::size_t>(len));
        close(fd);
    }
}

void event(const std::string& self, const char* what) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int len = std::snprintf(line, sizeof(line), "%s %lld\n", what,
                                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    append(self + ".events", line, len);
}

// Ends linger_ms after SIGUSR2, recording when.
[[noreturn]] void lingerOnStop(const std::string& self, long linger_ms) {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    event(self, "start");
    int sig = 0;
    while (sigwait(&usr2, &sig) != 0) {
    }
    event(self, "usr2");
    if (linger_ms < 0) {
        for (;;) pause();
    }
    timespec pause_for{linger_ms / 1000, (linger_ms % 1000) * 1000000L};
    while (nanosleep(&pause_for, &pause_for) != 0) {
    }
    event(self, "end");
    _exit(0);
}

}  // namespace

int main(int, char** argv) {
    const std::string self = argv[0];
    const mode_t mask = umask(0);
    umask(mask);
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = '?';
    char line[PATH_MAX + 64];
    const int len = std::snprintf(line, sizeof(line), "%d %s %04o %s\n", static_cast<int>(getpid()), cwd,
                                  static_cast<unsigned>(mask), ignoredSignals().c_str());
    append(self + ".starts", line, len);
    if (access((self + ".exit").c_str(), F_OK) == 0) return 3;
    std::ifstream linger(self + ".linger");
    long linger_ms = 0;
    if (linger >> linger_ms) lingerOnStop(self, linger_ms);
    for (;;) pause();
}
