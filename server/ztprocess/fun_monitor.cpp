#include "ztprocess/fun_monitor.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "common/mutex.h"
#include "ztprocess/globals.h"
#include "ztprocess/sys_log.h"

extern char** environ;

namespace {

zt::Mutex g_pacing_mutex;
Restart_pacing g_pacing GUARDED_BY(g_pacing_mutex);
std::atomic<bool> g_shutting_down{false};
static_assert(std::atomic<bool>::is_always_lock_free, "stored from signal handlers");
zt::Mutex g_monitors_mutex;
std::vector<Tfun_monitor*> g_live_monitors GUARDED_BY(g_monitors_mutex);  // woken when shutdown begins
zt::Mutex g_identity_mutex;
Start_identity g_identity GUARDED_BY(g_identity_mutex);
// The children that monitors wait for themselves; every other child is an orphan to reap. A start
// holds the mutex until its child is listed, so that no reap comes between.
zt::Mutex g_children_mutex;
std::set<pid_t> g_monitor_children GUARDED_BY(g_children_mutex);

void forgetChild(pid_t pid) {
    const zt::MutexLock lock(g_children_mutex);
    g_monitor_children.erase(pid);
}
zt::Mutex g_launch_hook_mutex;
std::function<void(const std::string&, Tfun_monitor::Launch_step)> g_launch_hook
    GUARDED_BY(g_launch_hook_mutex);

Restart_pacing pacing() {
    const zt::MutexLock lock(g_pacing_mutex);
    return g_pacing;
}

std::string cut(const std::string& text, std::size_t size) {
    return text.substr(0, size - 1);
}

// The longest a monitor idles without looking whether its unprotected program has ended.
constexpr std::chrono::seconds kReapStep{1};

// How a waited-for program ended, for the log.
std::string endOf(pid_t waited, int status, int wait_errno) {
    if (waited < 0) return format_text("errno: %d", wait_errno);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        return format_text("killed by signal %d (SIG%s)", sig, abbrev != nullptr ? abbrev : "?");
    }
    return format_text("exit code: %d", WEXITSTATUS(status));
}

// The text as one word of the shell: blanks, quotes, $ and backticks in it stay part of the word.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    return word;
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

void Tfun_monitor::SetIdentity(const std::string& installation, const std::string& run) {
    const zt::MutexLock lock(g_identity_mutex);
    g_identity.installation = installation;
    g_identity.run = run;
}

Start_identity Tfun_monitor::Identity() {
    const zt::MutexLock lock(g_identity_mutex);
    return g_identity;
}

Restart_pacing Tfun_monitor::Pacing() {
    return pacing();
}

void Tfun_monitor::SetLaunchHook(std::function<void(const std::string& name, Launch_step step)> hook) {
    const zt::MutexLock lock(g_launch_hook_mutex);
    g_launch_hook = std::move(hook);
}

void Tfun_monitor::callLaunchHook(Launch_step step) const {
    std::function<void(const std::string&, Launch_step)> hook;
    {
        const zt::MutexLock lock(g_launch_hook_mutex);
        hook = g_launch_hook;
    }
    if (hook) hook(name_, step);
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

void Tfun_monitor::MarkShutdown() {
    g_shutting_down.store(true);
}

bool Tfun_monitor::ShutdownBegun() {
    return g_shutting_down.load();
}

bool Tfun_monitor::waitForRun() {
    for (;;) {
        reapEnded();
        const zt::MutexLock lock(mutex_);
        if (g_shutting_down.load()) return false;
        if (state_ == "run") return true;
        changed_.waitFor(mutex_, kReapStep);
    }
}

bool Tfun_monitor::pause(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    std::string before;
    {
        const zt::MutexLock lock(mutex_);
        before = state_;
    }
    for (;;) {
        reapEnded();
        const zt::MutexLock lock(mutex_);
        if (g_shutting_down.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (state_ != before || now >= deadline) return true;
        changed_.waitUntil(mutex_, std::min(deadline, now + kReapStep));
    }
}

void Tfun_monitor::giveUp() {
    const zt::MutexLock lock(mutex_);
    gave_up_ = true;
}

bool Tfun_monitor::waitForRevival() {
    const zt::MutexLock lock(mutex_);
    while (gave_up_ && !g_shutting_down.load()) changed_.wait(mutex_);
    return !g_shutting_down.load();
}

bool Tfun_monitor::Revive() {
    {
        const zt::MutexLock lock(mutex_);
        if (!gave_up_) return false;
        gave_up_ = false;
    }
    changed_.notify_all();
    return true;
}

void Tfun_monitor::reapEnded() {
    if (unreaped_ <= 0) return;
    int status = 0;
    const pid_t waited = waitpid(unreaped_, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return;
    forgetChild(unreaped_);
    unreaped_ = 0;
    forgetGroupIfEnded();
}

void Tfun_monitor::forgetGroupIfEnded() {
    if (Processes().empty()) remove_group_record(name_);
}

pid_t Tfun_monitor::launch(const std::string& exepath, int& error) {
    std::string dir;
    Tsys_path::GetDir(exepath, dir, true);
    const zt::MutexLock lock(mutex_);
    if (g_shutting_down.load()) return 0;
    // A stop asked for since the wait saw "run" wins: its StopProcess found no group of this start.
    if (state_ != "run") return 0;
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
    // A group of its own: a stop reaches the program and whatever it started, and nothing else.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    // The shell gives way to the program, so the pid we wait for is the program's and its end is told
    // as it was: an exit code, or the signal that killed it. exepath names a file that exists, so it is
    // one word, also where the installation's folder holds blanks or characters the shell would expand.
    const std::string command = "exec " + shellWord(exepath);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    // What the program starts inherits the identity, so that a stop finds it also once it has left the
    // program's group, and a later ztprocess of this installation finds what a killed one left.
    Start_identity identity = Identity();
    identity.program = name_;
    const std::vector<std::string> env_text = start_environment(environ, identity);
    std::vector<char*> env;
    for (const std::string& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    pid_t p = 0;
    {
        const zt::MutexLock children(g_children_mutex);
        error = posix_spawn(&p, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), env.data());
        if (error == 0) g_monitor_children.insert(p);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    // Not yet waited for, so the pid is still this child's.
    group_ = started_group(p);
    if (!group_.empty()) write_group_record(name_, group_);
    return p;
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
            callLaunchHook(Launch_step::about_to_start);
            p = launch(exepath, err);
            if (p == 0) {
                // Stopped meanwhile, or shutdown has begun (the wait tells).
                callLaunchHook(Launch_step::not_started);
                continue;
            }
            if (p > 0 && protect_ != "1") unreaped_ = p;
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
        forgetChild(p);
        if (g_sys_log) {
            g_sys_log->Event(format_text("exited process PID: %lu  %s\r\n", static_cast<unsigned long>(p),
                                         endOf(waited, status, wait_errno).c_str()));
        }
        forgetGroupIfEnded();
        if (g_sys_path) set_notify_flag(*g_sys_path, name_, false);
        if (++restarts_ > max_restarts) {
            // Given up before it is said, so that a list written once it is said revives it.
            giveUp();
            std::printf("Restarted more than 200 times.\r\n");
            std::fflush(stdout);
            if (g_sys_log) {
                g_sys_log->Event(
                    format_text("%s restarted more than %d times: not started again until "
                                "config/server.ini is written with it to run\r\n",
                                name_.c_str(), max_restarts));
            }
            if (!waitForRevival()) return;
            restarts_ = 0;
            next_delay = pacing().initial;
            p = 0;
            continue;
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

namespace {

// The processes of this run's starts of the program outside its last group.
std::vector<Program_process> strays(const std::string& name, const std::vector<Program_process>& group) {
    const Start_identity mine = Tfun_monitor::Identity();
    std::vector<Program_process> out;
    for (const Started_process& found : installation_processes(mine.installation)) {
        if (found.identity.run != mine.run || found.identity.program != name) continue;
        const bool in_group = std::any_of(
            group.begin(), group.end(), [&](const Program_process& p) { return p.pid == found.process.pid; });
        if (!in_group) out.push_back(found.process);
    }
    return out;
}

}  // namespace

std::vector<Program_process> Tfun_monitor::Processes() const {
    Program_group group;
    {
        const zt::MutexLock lock(mutex_);
        group = group_;
    }
    std::vector<Program_process> all = group_processes(group);
    const std::vector<Program_process> more = strays(name_, all);
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void Tfun_monitor::StopProcess() const {
    Program_group group;
    {
        const zt::MutexLock lock(mutex_);
        group = group_;
    }
    // The group in one signal: it also reaches members whose environment cannot be read.
    bool sent = signal_group(group, SIGUSR2);
    for (const Program_process& stray : strays(name_, group_processes(group)))
        sent = signal_process(stray, SIGUSR2) == 0 || sent;
    std::printf("kill -USR2 result: %s, %d \r\n", name_.c_str(), sent ? 0 : 1);
    std::fflush(stdout);
}

void reap_orphans() {
    const zt::MutexLock lock(g_children_mutex);
    for (const pid_t child : ended_children()) {
        if (g_monitor_children.count(child) != 0) continue;
        int status = 0;
        waitpid(child, &status, WNOHANG);
    }
}

std::vector<Program_process> orphan_processes() {
    const zt::MutexLock lock(g_children_mutex);
    std::vector<Program_process> out;
    for (const Program_process& child : live_children()) {
        if (g_monitor_children.count(child.pid) == 0) out.push_back(child);
    }
    return out;
}

std::string group_record_path(const std::string& name) {
    std::string path;
    if (!g_sys_path || !g_sys_path->MakePath(path, "/notify/")) return {};
    if (!Tsys_path::PathExists(path)) return {};
    return path + name + ".pid";
}

std::optional<Program_group> read_group_record(const std::string& name) {
    const std::string path = group_record_path(name);
    if (path.empty()) return std::nullopt;
    const auto text = Tsys_path::ReadSmallFile(path, group_record_max_bytes);
    if (!text) return std::nullopt;
    return parse_group_record(*text);
}

void write_group_record(const std::string& name, const Program_group& group) {
    const std::string path = group_record_path(name);
    if (!path.empty()) Tsys_path::ReplaceFile(path, group_record_text(group));
}

void remove_group_record(const std::string& name) {
    const std::string path = group_record_path(name);
    if (!path.empty()) std::remove(path.c_str());
}
