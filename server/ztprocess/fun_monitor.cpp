#include "ztprocess/fun_monitor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/mutex.h"
#include "ztprocess/globals.h"
#include "ztprocess/sys_log.h"

extern char** environ;

namespace {

zt::Mutex g_pacing_mutex;
Restart_pacing g_pacing GUARDED_BY(g_pacing_mutex);
std::atomic<bool> g_shutting_down{false};
zt::Mutex g_monitors_mutex;
std::vector<Tfun_monitor*> g_live_monitors GUARDED_BY(g_monitors_mutex);  // woken when shutdown begins

Restart_pacing pacing() {
    const zt::MutexLock lock(g_pacing_mutex);
    return g_pacing;
}

std::string cut(const std::string& text, std::size_t size) {
    return text.substr(0, size - 1);
}

}  // namespace

Tfun_monitor::Tfun_monitor(const std::string& exepath, const std::string& name, const std::string& state,
                           const std::string& protect)
    : Tsys_thread(Run_policy::once),
      name_(cut(name, 512)),
      exepath_(cut(exepath, 1024)),
      protect_(cut(protect, 128)),
      state_(cut(state, 128)) {
    const zt::MutexLock lock(g_monitors_mutex);
    g_live_monitors.push_back(this);
}

void Tfun_monitor::SetState(const std::string& state) {
    {
        const zt::MutexLock lock(mutex_);
        state_ = cut(state, 128);
    }
    changed_.notify_all();
}

std::string Tfun_monitor::state() const {
    const zt::MutexLock lock(mutex_);
    return state_;
}

bool Tfun_monitor::isRunState() const {
    return state() == "run";
}

void Tfun_monitor::SetPacing(Restart_pacing p) {
    if (p.initial.count() < 0) p.initial = std::chrono::milliseconds(0);
    if (p.max < p.initial) p.max = p.initial;
    const zt::MutexLock lock(g_pacing_mutex);
    g_pacing = p;
}

Tfun_monitor::~Tfun_monitor() {
    const zt::MutexLock lock(g_monitors_mutex);
    std::erase(g_live_monitors, this);
}

void Tfun_monitor::BeginShutdown() {
    g_shutting_down.store(true);
    const zt::MutexLock lock(g_monitors_mutex);
    for (Tfun_monitor* monitor : g_live_monitors) {
        // A monitor between its check and its fork holds its mutex: once we get it, that fork is done.
        { const zt::MutexLock monitor_lock(monitor->mutex_); }
        monitor->changed_.notify_all();
    }
}

bool Tfun_monitor::waitForRun() {
    const zt::MutexLock lock(mutex_);
    while (state_ != "run" && !g_shutting_down.load()) changed_.waitFor(mutex_, std::chrono::seconds(1));
    return !g_shutting_down.load();
}

bool Tfun_monitor::pause(std::chrono::milliseconds d) {
    const zt::MutexLock lock(mutex_);
    const std::string before = state_;
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!g_shutting_down.load() && state_ == before) {
        if (changed_.waitUntil(mutex_, deadline) == std::cv_status::timeout) break;
    }
    return !g_shutting_down.load();
}

pid_t Tfun_monitor::launch(const std::string& exepath, int& error) {
    std::string dir;
    Tsys_path::GetDir(exepath, dir, true);
    const zt::MutexLock lock(mutex_);
    if (g_shutting_down.load()) return 0;
    // posix_spawn rather than fork: this process has other threads, and the programs get the signal
    // dispositions and mask of a fresh process, not the ones the monitor ignores.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // As with a plain chdir, a directory that cannot be entered leaves the program in ours.
    if (!dir.empty() && access(dir.c_str(), X_OK) == 0)
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const char* argv[] = {"sh", "-c", exepath.c_str(), nullptr};
    pid_t p = 0;
    error = posix_spawn(&p, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? p : -1;
}

void Tfun_monitor::recordLaunch(pid_t p) {
    pid_.store(p);
    if (g_sys_path) set_notify_flag(*g_sys_path, name_, true);
    if (g_sys_log)
        g_sys_log->Event(format_text("launched sub process PID: %lu \r\n", static_cast<unsigned long>(p)));
}

void Tfun_monitor::monitor_process(const std::string& exepath) {
    pid_t p = 0;
    int err = 0;
    std::chrono::milliseconds next_delay = pacing().initial;
    for (;;) {
        if (!waitForRun()) return;
        if (p == 0) {
            p = launch(exepath, err);
            if (p == 0) return;  // shutdown has begun
        }
        if (p < 0) {
            // A failed fork is not tried again; the failure is reported once a second while asked to run.
            p = -1;
            while (isRunState()) {
                std::printf("fork() error.errno:%d error:%s\n", err, std::strerror(err));
                std::fflush(stdout);
                if (!pause(std::chrono::seconds(1))) return;
            }
            continue;
        }
        recordLaunch(p);
        if (protect_ != "1") {
            // Started once; while asked to run, the launch is recorded again every 10 s.
            for (;;) {
                if (!pause(std::chrono::seconds(10))) return;
                if (!isRunState()) break;
                recordLaunch(p);
            }
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        int status = 0;
        pid_t waited = 0;
        // Without WUNTRACED: a stopped program has not ended.
        do {
            waited = waitpid(p, &status, 0);
        } while (waited < 0 && errno == EINTR);
        const int wait_errno = waited < 0 ? errno : 0;
        if (g_sys_log) {
            g_sys_log->Event(format_text("exited process PID: %lu  errno: %d\r\n",
                                         static_cast<unsigned long>(p), wait_errno));
        }
        if (g_sys_path) set_notify_flag(*g_sys_path, name_, false);
        if (++restarts_ > max_restarts) {
            std::printf("Restarted more than 200 times.\r\n");
            std::fflush(stdout);
            return;
        }
        std::printf("Waiting has returned.\r\n");
        std::fflush(stdout);
        p = 0;
        const Restart_pacing limits = pacing();
        if (std::chrono::steady_clock::now() - started >= limits.max) next_delay = limits.initial;
        if (next_delay.count() > 0 && !pause(next_delay)) return;
        next_delay = std::min(limits.max, std::max(next_delay * 2, limits.initial));
    }
}

std::vector<Program_file> installation_program_files(const std::string& exepath, const std::string& name) {
    std::string installed;
    if (g_sys_path && !g_sys_path->MakePath(installed, name)) installed.clear();
    return program_files(exepath, name, installed);
}

std::vector<Program_file> Tfun_monitor::files() const {
    return installation_program_files(exepath_, name_);
}

std::vector<Program_process> Tfun_monitor::StopProcess() const {
    const std::vector<Program_process> processes = find_program_processes(files());
    const int result = signal_processes(processes, SIGUSR2) ? 0 : 1;
    std::printf("kill -USR2 result: %s, %d \r\n", name_.c_str(), result);
    std::fflush(stdout);
    return processes;
}
