// A stand-in for a monitored program. Every start appends "pid cwd umask ignored-signals" (the SigIgn mask
// of /proc/self/status) to <argv[0]>.starts; it ends at
// once (exit code 3) when <argv[0]>.exit exists, else it waits for a signal. Linked under several unique
// names, so that a stop by name reaches only the copies of one test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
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
    const int fd = open((self + ".starts").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd, line, static_cast<std::size_t>(len));
        close(fd);
    }
    if (access((self + ".exit").c_str(), F_OK) == 0) return 3;
    for (;;) pause();
}
