#include "ztprocess/sys_daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "ztprocess/globals.h"
#include "ztprocess/sys_ini.h"

namespace {

std::string processName(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int openExisting(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

Tsys_daemon::Tsys_daemon(std::string pid_file, std::function<void()> on_started)
    : pid_file_(std::move(pid_file)), on_started_(std::move(on_started)) {}

Tsys_daemon::~Tsys_daemon() {
    if (fd_ >= 0) close(fd_);
}

pid_t Tsys_daemon::lockHolder(int fd) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &query) != 0) return 0;
    if (query.l_type == F_UNLCK) return 0;
    return query.l_pid > 0 ? query.l_pid : -1;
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

bool Tsys_daemon::takePidFile(pid_t pid) {
    const int fd = open(pid_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        // Another copy started at the same moment and won.
        std::printf("Existing a copy of this daemon! \n");
        close(fd);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && (st.st_mode & 022) != 0) fchmod(fd, st.st_mode & 0755);
    const std::string text = std::to_string(pid);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void Tsys_daemon::init_daemon(const std::string& dir) {
    std::fflush(stdout);
    std::fflush(stderr);
    if (fork() != 0) _exit(0);
    setsid();
    if (fork() != 0) _exit(0);
    if (chdir(dir.c_str()) != 0) return;
    umask(022);
    const pid_t pid = getpid();
    if (pid <= 0) return;
    if (g_sys_log)
        g_sys_log->Event(format_text("ztprocess Start PID: %lu \r\n", static_cast<unsigned long>(pid)));
    if (!takePidFile(pid)) return;
    if (on_started_) on_started_();
}

void Tsys_daemon::OnSignal(int) {}

void Tsys_daemon::RemovePidFile(int, const std::string& path) {
    unlink(path.c_str());
    std::fflush(stdout);
    _exit(0);
}
