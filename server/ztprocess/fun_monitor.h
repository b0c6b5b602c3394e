// One monitored program: a thread that starts it through /bin/sh, restarts it when protected, and keeps
// its run marker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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

    // SIGUSR2 to the process group the program was last started in, while it runs, and to every
    // process of this run's starts of it that left that group.
    void StopProcess() const;
    // What of this run's starts of the program still runs: its last group, and whatever carries the
    // identity of a start of it.
    std::vector<Program_process> Processes() const;
    // After giving up on a program that kept ending, starts it again with its count of restarts
    // cleared; false when the monitor had not given up.
    bool Revive();

    static void SetPacing(Restart_pacing pacing);
    // Whose starts these are: the installation's real path and this run of ztprocess; set before the
    // first start.
    static void SetIdentity(const std::string& installation, const std::string& run);
    static Start_identity Identity();
    static Restart_pacing Pacing();
    // For tests: called on a monitor's thread once it has seen the state "run" and is about to start
    // the program (so that a test can change the state in between), and when it then did not.
    // Empty: none.
    enum class Launch_step { about_to_start, not_started };
    static void SetLaunchHook(std::function<void(const std::string& name, Launch_step step)> hook);
    // From now on no monitor starts a program again.
    static void BeginShutdown();
    // Async-signal-safe, for a stop signal: from now on no program is started; BeginShutdown still has
    // to wake the monitors.
    static void MarkShutdown();
    static bool ShutdownBegun();

  protected:
    void virtual_thread_proc() override { monitor_process(exepath_); }

  private:
    void monitor_process(const std::string& exepath);
    // Waits until the state is "run"; false once shutdown has begun.
    bool waitForRun();
    // Sleeps up to d, waking early on shutdown or a state change; false once shutdown has begun.
    bool pause(std::chrono::milliseconds d);
    void giveUp();
    // Waits until Revive after giveUp; false once shutdown has begun.
    bool waitForRevival();
    // Starts exepath through /bin/sh in a process group of its own: its pid, -1 (error set) when that
    // failed, 0 once shutdown has begun or the state is no longer "run".
    pid_t launch(const std::string& exepath, int& error);
    void recordLaunch(pid_t p);
    bool isRunState() const;
    void callLaunchHook(Launch_step step) const;
    // Reaps an unprotected program that has ended (nobody else waits for it).
    void reapEnded();
    // The group's record goes once nothing of the group runs.
    void forgetGroupIfEnded();

    const std::string name_;
    const std::string exepath_;
    const std::string protect_;
    mutable zt::Mutex mutex_;
    zt::CondVar changed_;
    std::string state_ GUARDED_BY(mutex_);
    Program_group group_ GUARDED_BY(mutex_);
    bool gave_up_ GUARDED_BY(mutex_) = false;
    std::atomic<pid_t> pid_{0};
    // The monitor thread's own.
    int restarts_ = 0;
    pid_t unreaped_ = 0;
};

// Reaps what this process may reap and no monitor waits for: as the subreaper of what it starts, it
// inherits the processes that programs leave behind when they end.
void reap_orphans();
// The live children that no monitor started: what programs left behind.
std::vector<Program_process> orphan_processes();

// notify/<name>.pid: the process group a monitor last started the program in, kept while it may run
// so that a ztprocess started after this one was killed stops exactly that; empty when there is no
// notify/ folder.
std::string group_record_path(const std::string& name);
// Read only as a small regular file (never through a link, never a pipe or a device); written by a
// rename over the path, so a link there is replaced, not written through.
std::optional<Program_group> read_group_record(const std::string& name);
void write_group_record(const std::string& name, const Program_group& group);
// A record is one line of three numbers.
inline constexpr std::size_t group_record_max_bytes = 256;
void remove_group_record(const std::string& name);
