// One monitored program: a thread that starts it through /bin/sh, restarts it when protected, and keeps
// its run marker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/sys_thread.h"
#include "ztprocess/program_processes.h"

// Delay before a protected program that keeps dying is started again: it starts at `initial`, doubles
// with every end up to `max`, and falls back to `initial` after a run that lasted at least `max`.
struct Restart_pacing {
    std::chrono::milliseconds initial{1000};
    std::chrono::milliseconds max{30000};
};

// How long a stop waits for one program to end before it goes on to the next: ztlogin bounds its own
// drain (stop_timeout, 10 s by default), and one that handles a backlog of the kernel's answers must
// not lose its kernel halfway; the unit's TimeoutStopSec caps the whole stop anyway.
inline constexpr std::chrono::seconds program_stop_wait{30};

class Tfun_monitor : public Tsys_thread {
  public:
    static constexpr int max_restarts = 200;

    Tfun_monitor(const std::string& exepath, const std::string& name, const std::string& state,
                 const std::string& protect);
    ~Tfun_monitor() override;

    void SetState(const std::string& state);
    std::string state() const;
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_.load(); }

    // SIGUSR2 to the processes that run this installation's files of the program; the ones signalled.
    std::vector<Program_process> StopProcess() const;
    std::vector<Program_file> files() const;

    static void SetPacing(Restart_pacing pacing);
    // From now on no monitor starts a program again.
    static void BeginShutdown();

  protected:
    void virtual_thread_proc() override { monitor_process(exepath_); }

  private:
    void monitor_process(const std::string& exepath);
    // Waits until the state is "run"; false once shutdown has begun.
    bool waitForRun();
    // Sleeps up to d, waking early on shutdown or a state change; false once shutdown has begun.
    bool pause(std::chrono::milliseconds d);
    // Starts exepath through /bin/sh: its pid, -1 (error set) when that failed, 0 once shutdown has begun.
    pid_t launch(const std::string& exepath, int& error);
    void recordLaunch(pid_t p);
    bool isRunState() const;

    const std::string name_;
    const std::string exepath_;
    const std::string protect_;
    mutable zt::Mutex mutex_;
    zt::CondVar changed_;
    std::string state_ GUARDED_BY(mutex_);
    std::atomic<pid_t> pid_{0};
    int restarts_ = 0;
};

// The files of the program called name started as exepath, in this installation.
std::vector<Program_file> installation_program_files(const std::string& exepath, const std::string& name);
