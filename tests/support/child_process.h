// A program started as a child process for a test, its output captured in files. Everything the
// child needs (argv, envp, descriptors) is made before the fork; after it only exec-safe calls
// follow, so the runner is safe in a test process that has threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zt::test {

struct ChildSpec {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv;
    // Working directory of the child; empty keeps ours.
    std::string dir;
    // Set over the inherited environment.
    std::map<std::string, std::string> env;
    // Standard output and error into these files (relative to dir; one name for both is one file);
    // empty inherits ours.
    std::string outFile;
    std::string errFile;
    bool append = false;
    // Standard output to this descriptor instead of outFile.
    int stdoutFd = -1;
    // Handed on to the child as descriptor 3.
    int passFd = -1;
    bool nullStdin = false;
    // The child leads a process group of its own; signals then reach the whole group.
    bool ownGroup = false;
    bool dieWithParent = false;
    bool noCoreFiles = false;
    // Descriptor limit of the child; 0 keeps the inherited one.
    unsigned maxFiles = 0;
    // Size limit of the files the child writes, its output files included; 0 keeps the inherited one.
    // A write past it fails with EFBIG, as one on a full disk fails (SIGXFSZ is ignored).
    unsigned long maxFileSize = 0;
    // On destruction: SIGTERM, this many seconds for the end, then SIGKILL. 0 kills at once.
    double stopGrace = 0;
};

class ChildProcess {
  public:
    // Starts the program; started() is false when it could not be (no such program, no fork).
    explicit ChildProcess(ChildSpec spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // True while the child runs; an end is reaped and its status kept.
    bool running();
    void kill(int signo);
    // Waits for the end; the wait status, or nothing on time-out.
    std::optional<int> wait(double seconds);
    // The signal, then a wait for the end; false on time-out.
    bool stop(int signo, double seconds);
    std::optional<int> status() const { return status_; }

    // What the child wrote so far to its output and error files.
    std::string out() const;
    std::string err() const;

    // Exit code of a wait status; 128 plus the signal number for a child ended by a signal.
    static int exitCode(int status);

  private:
    std::string path(const std::string& file) const;
    void signal(int signo);

    ChildSpec spec_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The path of a program: a name with a slash as it stands, else the first executable of the name
// on PATH; nothing when there is none.
std::optional<std::string> findProgram(const std::string& name);

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
std::size_t residentKiB(pid_t pid);

// Descriptors a process has open, 0 when they cannot be listed.
std::size_t openDescriptors(pid_t pid);

// The highest resident memory of a process while the object lives, sampled on a thread of its own.
class PeakResident {
  public:
    explicit PeakResident(pid_t pid);
    ~PeakResident();
    PeakResident(const PeakResident&) = delete;
    PeakResident& operator=(const PeakResident&) = delete;
    std::size_t peakKiB() const { return peak_.load(); }

  private:
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Contents of a file, empty when it cannot be read.
std::string readFile(const std::string& path);

// How often `part` occurs in `text` (lines of a log, for one).
std::size_t countOf(const std::string& text, const std::string& part);

}  // namespace zt::test
