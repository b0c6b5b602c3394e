// Runs the real ztkernel in a temporary installation directory and talks to it over loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "net.h"
#include "temp_dir.h"
#include "wire_bytes.h"

namespace kt {

using namespace std::chrono_literals;

inline constexpr const char* kTestKey = "0123456789abcdef0123456789abcdef";

using zt::test::freePort;
using zt::test::TempDir;

// A fresh directory with config/ztkernel.ini, config/server.ini (worker count and key) and
// config/mysql.ini, each left out when its text is empty.
struct KernelConfig {
    std::string kernel_ini;
    std::string server_ini;
    std::string mysql_ini;
    std::map<std::string, std::string> env;  // timer overrides and the like
    std::vector<std::string> args;
    // Descriptor limit of the process (0 leaves the inherited one).
    unsigned max_files = 0;
};
KernelConfig default_config(int port, int runmode = 0);

class KernelProcess {
  public:
    explicit KernelProcess(const KernelConfig& config);
    // Runs in a directory the caller owns, e.g. for a second start.
    KernelProcess(const KernelConfig& config, const TempDir& dir);
    ~KernelProcess();
    KernelProcess(const KernelProcess&) = delete;
    KernelProcess& operator=(const KernelProcess&) = delete;

    // Waits until the output shows the started line (true) or the process ended (false).
    bool wait_started(std::chrono::milliseconds limit = 15s);
    // Waits for the process to end; its wait status, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
    void signal(int signo);

    std::string out() const;
    std::string err() const;
    const std::string& dir() const { return dir_.path(); }
    pid_t pid() const { return child_->pid(); }
    // User plus system CPU time the process has used so far, in clock ticks.
    long cpu_ticks() const;
    // A size line of /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when it cannot be read.
    long status_kib(const std::string& field) const;

  private:
    void launch(const KernelConfig& config);

    std::unique_ptr<TempDir> own_dir_;
    const TempDir& dir_;
    std::unique_ptr<zt::test::ChildProcess> child_;
};

// A loopback client socket with frame-aware reads.
class WireClient {
  public:
    explicit WireClient(int port);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(const Bytes& bytes);
    // The next frame, or nothing when none came in time or the socket closed.
    std::optional<Bytes> read_frame(std::chrono::milliseconds limit = 3s);
    // The next frame of the given command, skipping others.
    std::optional<Bytes> read_command(uint32_t command, std::chrono::milliseconds limit = 3s);
    // True when no frame of the command arrives within the span (others are skipped).
    bool never_gets(uint32_t command, std::chrono::milliseconds span);
    // True when nothing at all arrives within the time (the socket may stay open).
    bool quiet_for(std::chrono::milliseconds span);
    // True when the peer closes within the time; bytes before the close are dropped.
    bool closed_within(std::chrono::milliseconds limit);
    // Logs in as a user and returns the connection id from the answer (0 when none came).
    uint32_t login_user(uint32_t uid, uint8_t state = 1, uint32_t login_value = 0);
    // Logs in as a ztlogin server and waits until the kernel has handled it.
    void login_server(uint32_t pid, std::string_view key = kTestKey);
    // Logs in as the directory peer (peer_d) and waits until the kernel has handled it.
    void login_peer_d(uint32_t uid = 0);
    // Registers as the peer that receives the directory peer's copies (peer_f); true when answered.
    bool register_peer_f();
    // Sends a heartbeat and waits for its echo: everything sent before has been handled.
    bool sync(uint32_t uid = 0, std::chrono::milliseconds limit = 3s);
    int fd() const { return fd_; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    Bytes buffered_;
    bool eof_ = false;
};

}  // namespace kt
