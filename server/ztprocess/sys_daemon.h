// The daemon: single instance through a lock on run.pid, the double fork, and the hand-over to monitoring.
// The daemon locks the whole of run.pid while it runs; when its stop begins it lets go of everything
// but the first byte, so that a start meanwhile can tell a copy on its way out from one that runs.
#pragma once

#include <sys/types.h>

#include <atomic>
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
    // The pid of a copy that holds the pid file but has begun to stop (-1 when its pid cannot be told),
    // 0 when there is none.
    pid_t StoppingInstance() const;
    // Async-signal-safe: from now on starts see this daemon as stopping.
    static void MarkStopping();
    // Started from a terminal, which it leaves, the daemon appends its output to this file instead
    // (and reads nothing from the terminal).
    void SetTerminalOutput(std::string path) { terminal_output_ = std::move(path); }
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

    // With standard output or error on a terminal, opens the output file into out_fd (else -1); false
    // when it cannot be opened, which is said.
    bool openTerminalOutput(int& out_fd) const;

    std::string pid_file_;
    std::function<void()> on_started_;
    std::string terminal_output_;
    int fd_ = -1;                        // open and locked for as long as the daemon lives
    static std::atomic<int> locked_fd_;  // fd_, for the signal handlers
};
