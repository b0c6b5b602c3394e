#include "ztprocess/sys_daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ztprocess/globals.h"
#include "ztprocess/sys_ini.h"

std::atomic<int> Tsys_daemon::locked_fd_{-1};

namespace {

// A stopping daemon keeps only the bytes before this one locked.
constexpr off_t kRunningFrom = 1;

// The process holding a write lock on some of the file from start on: 0 when none, -1 when it cannot
// be told.
pid_t lockedFrom(int fd, off_t start) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = start;
    if (fcntl(fd, F_GETLK, &query) != 0) return 0;
    if (query.l_type == F_UNLCK) return 0;
    return query.l_pid > 0 ? query.l_pid : -1;
}

// The terminal the daemon was started from goes away with the operator's session; its output goes to
// the file instead, and it reads nothing.
void leaveTerminal(int out_fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(fd)) dup2(out_fd, fd);
    }
    close(out_fd);
    if (isatty(STDIN_FILENO)) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
    }
}

std::string processName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int openExisting(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// A failure of the start: on standard error and in the log.
void say(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    if (g_sys_log) g_sys_log->Event(text);
}

// The exit code the daemon sends; 1 when it ended before sending one.
int awaitDaemon(int fd) {
    unsigned char code = 1;
    ssize_t n = 0;
    do {
        n = read(fd, &code, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? code : 1;
}

}  // namespace

Tsys_daemon::Tsys_daemon(std::string pid_file, std::function<void()> on_started)
    : pid_file_(std::move(pid_file)), on_started_(std::move(on_started)) {}

Tsys_daemon::~Tsys_daemon() {
    if (fd_ < 0) return;
    locked_fd_ = -1;
    close(fd_);
}

pid_t Tsys_daemon::lockHolder(int fd) {
    return lockedFrom(fd, 0);
}

pid_t Tsys_daemon::StoppingInstance() const {
    const int fd = openExisting(pid_file_);
    if (fd < 0) return 0;
    const pid_t holder = lockedFrom(fd, 0);
    const bool running = lockedFrom(fd, kRunningFrom) != 0;
    close(fd);
    return running ? 0 : holder;
}

void Tsys_daemon::MarkStopping() {
    const int fd = locked_fd_.load();
    if (fd < 0) return;
    const int saved = errno;
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_start = kRunningFrom;
    fcntl(fd, F_SETLK, &unlock);
    errno = saved;
}

bool Tsys_daemon::openTerminalOutput(int& out_fd) const {
    out_fd = -1;
    if (terminal_output_.empty() || (!isatty(STDOUT_FILENO) && !isatty(STDERR_FILENO))) return true;
    Tsys_path::MakeFileDir(terminal_output_);
    out_fd = open(terminal_output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out_fd >= 0) return true;
    const int err = errno;
    say(format_text("%s cannot be opened for appending (%s): nothing is started\r\n",
                    terminal_output_.c_str(), std::strerror(err)));
    return false;
}

bool Tsys_daemon::CheckInstance() {
    const int fd = openExisting(pid_file_);
    if (fd < 0) return true;
    const pid_t holder = lockHolder(fd);
    close(fd);
    if (holder == 0) return true;
    SignalInstance();
    std::printf("Existing a copy of this daemon! \n");
    return false;
}

void Tsys_daemon::SignalInstance() {
    const int fd = openExisting(pid_file_);
    if (fd < 0) return;
    char text[129] = {};
    const ssize_t n = read(fd, text, 128);
    const pid_t holder = lockHolder(fd);
    close(fd);
    if (n <= 0) return;
    const pid_t pid = Tsys_ini::ToInt(std::string(text, static_cast<std::size_t>(n)));
    // Only the copy that really runs: never init, never a process group, never someone else's pid.
    if (pid <= 1 || pid != holder || pid == getpid()) return;
    if (processName(pid) != processName(getpid())) return;
    kill(pid, SIGUSR1);
}

int Tsys_daemon::takePidFile(pid_t pid) {
    std::string shown = pid_file_;
    if (g_sys_path) g_sys_path->MakePath(shown, pid_file_);
    const int fd = open(pid_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // Typically the file was deleted from a folder of root's that the service user cannot write.
        const int err = errno;
        say(format_text("%s cannot be opened for writing (%s): nothing is started\r\n", shown.c_str(),
                        std::strerror(err)));
        return 1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        // Another copy started at the same moment and won.
        std::printf("Existing a copy of this daemon! \n");
        close(fd);
        return 2;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & 022) != 0) fchmod(fd, st.st_mode & 0755);
    const std::string text = std::to_string(pid);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        const int err = errno;
        say(format_text("%s cannot be written (%s): nothing is started\r\n", shown.c_str(),
                        std::strerror(err)));
        close(fd);
        return 1;
    }
    fd_ = fd;
    locked_fd_ = fd;
    return 0;
}

void Tsys_daemon::EmptyPidFile() {
    if (fd_ < 0) return;
    // Nothing more could be done about a failure on the way out.
    [[maybe_unused]] const int rc = ftruncate(fd_, 0);
}

void Tsys_daemon::init_daemon(const std::string& dir) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The daemon tells the starting process whether it took the pid file, so that a start that
    // cannot run says so in its exit code.
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) {
        say(format_text("ztprocess cannot start: pipe: %s\r\n", std::strerror(errno)));
        _exit(1);
    }
    const pid_t first = fork();
    if (first != 0) {
        close(ready[1]);
        if (first < 0) say(format_text("ztprocess cannot start: fork: %s\r\n", std::strerror(errno)));
        _exit(first < 0 ? 1 : awaitDaemon(ready[0]));
    }
    close(ready[0]);
    setsid();
    if (fork() != 0) _exit(0);
    if (chdir(dir.c_str()) != 0) return;
    umask(022);
    const pid_t pid = getpid();
    if (pid <= 0) return;
    if (g_sys_log)
        g_sys_log->Event(format_text("ztprocess Start PID: %lu \r\n", static_cast<unsigned long>(pid)));
    int out_fd = -1;
    const int taken = openTerminalOutput(out_fd) ? takePidFile(pid) : 1;
    if (taken == 0 && out_fd >= 0) {
        leaveTerminal(out_fd);
    } else if (out_fd >= 0) {
        close(out_fd);
    }
    const unsigned char exit_code = taken == 1 ? 1 : 0;
    [[maybe_unused]] const ssize_t n = write(ready[1], &exit_code, 1);
    close(ready[1]);
    if (taken != 0) return;
    if (on_started_) on_started_();
}

void Tsys_daemon::OnSignal(int) {}

void Tsys_daemon::RemovePidFile(int, const std::string& path) {
    unlink(path.c_str());
    std::fflush(stdout);
    _exit(0);
}
