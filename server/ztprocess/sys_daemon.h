// The daemon: single instance through a lock on run.pid, the double fork, and the hand-over to monitoring.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

class Tsys_daemon {
  public:
    Tsys_daemon(std::string pid_file, std::function<void()> on_started);
    ~Tsys_daemon();
    Tsys_daemon(const Tsys_daemon&) = delete;
    Tsys_daemon& operator=(const Tsys_daemon&) = delete;

    // False when a running copy holds the lock on the pid file; a file that nobody holds is stale and
    // does not count.
    bool CheckInstance();
    // Asks the running copy to reload, but only when the file names a live ztprocess that holds the lock.
    void SignalInstance();
    // Returns only in the daemon, once monitoring has ended (or when the pid file could not be taken).
    // The process that called it ends once the daemon holds the pid file, with exit code 0, or with 1
    // when the daemon could not take it.
    void init_daemon(const std::string& dir);
    // Empties the pid file this daemon holds: once it ends, the file names no process, also where it
    // cannot be deleted.
    void EmptyPidFile();
    static void OnSignal(int sig);
    // Deletes path and ends the process with exit code 0.
    [[noreturn]] static void RemovePidFile(int sig, const std::string& path);

    const std::string& pid_file() const { return pid_file_; }

    // The process holding a write lock on the file open as fd: 0 when none, -1 when it cannot be told.
    static pid_t lockHolder(int fd);

  private:
    // 0 when taken, 1 when it could not be (said on standard error and in the log), 2 when another
    // copy holds it.
    int takePidFile(pid_t pid);

    std::string pid_file_;
    std::function<void()> on_started_;
    int fd_ = -1;  // open and locked for as long as the daemon lives
};
