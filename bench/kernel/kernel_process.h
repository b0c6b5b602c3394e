// The real ztkernel in a temporary installation directory of its own, stopped and removed when
// this object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "child_process.h"
#include "net.h"
#include "temp_dir.h"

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
    pid_t pid() const { return process_->pid(); }
    const std::string& dir() const { return dir_.path(); }
    std::string output() const;

  private:
    zt::test::TempDir dir_{"ztkernel-bench"};
    std::unique_ptr<zt::test::ChildProcess> process_;
};

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long rss_kib(pid_t pid);
// User plus system CPU time a process has used, in seconds.
double cpu_seconds(pid_t pid);
// Open descriptors of a process.
int open_descriptors(pid_t pid);
using zt::test::freePort;

}  // namespace kb
