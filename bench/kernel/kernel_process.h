// The real ztkernel in a temporary installation directory of its own, stopped and removed when
// this object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace kb {

struct KernelSetup {
    std::string binary;
    int port = 0;
    int workers = 4;
    int runmode = 0;
    std::string server_key;
    std::map<std::string, std::string> env;
};

class KernelProcess {
  public:
    explicit KernelProcess(const KernelSetup& setup);
    ~KernelProcess();
    KernelProcess(const KernelProcess&) = delete;
    KernelProcess& operator=(const KernelProcess&) = delete;

    // True once the output shows the started line; false when it ended or the time ran out.
    bool wait_started(std::chrono::milliseconds limit);
    // True while the process runs; a crash or exit is noted with its status.
    bool alive();
    std::string exit_text() const;
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    std::string output() const;

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long rss_kib(pid_t pid);
// User plus system CPU time a process has used, in seconds.
double cpu_seconds(pid_t pid);
// Open descriptors of a process.
int open_descriptors(pid_t pid);
// A loopback port nothing listens on right now.
int free_port();

}  // namespace kb
